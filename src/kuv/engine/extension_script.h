// One script file of an enabled extension while it runs: compiled and run in a context
// of its own inside the extension's isolate, with the root object `kuv` on its global
// object and an instance of every module the extension has loaded. The extension makes
// one per entry of its manifest's "scripts" and drives module and permission changes
// through each.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "jsengine/fwd.h"
#include "kuv/api/modules.h"
#include "kuv/api/runtime_events.h"
#include "util/error.h"
#include "util/string_map.h"

namespace kuv {

class IExtensionHost;
class Extension;
class ModuleContext;
class ScriptTaskQueue;

class ExtensionScript {
 public:
  // Reads, compiles and runs the script `origin` (a path relative to the extension's
  // folder, which it must not leave) with its modules loaded. Everything made is
  // released again on failure. Called with the engine's lock held.
  static util::Result<std::unique_ptr<ExtensionScript>> New(IExtensionHost& host,
                                                            const Extension& extension,
                                                            jsengine::IsolatePtr isolate,
                                                            std::string origin);

  ~ExtensionScript();
  ExtensionScript(const ExtensionScript&) = delete;
  ExtensionScript& operator=(const ExtensionScript&) = delete;

  // Loads one module into the running script; `version` is the manifest's
  // "module_version" for it.
  util::Error ModuleLoad(const std::string& module_id, const std::string& version);
  util::Error ModuleUnload(const std::string& module_id);
  util::Error PermissionGrant(const std::string& module_id, const std::string& permission);
  util::Error PermissionRevoke(const std::string& module_id, const std::string& permission);
  // Unloads every module and releases the script's engine resources; once only.
  void Dispose();

  const std::string& origin() const { return origin_; }
  // The lifecycle events of the runtime module's instance, while it is loaded; else null.
  const std::shared_ptr<IRuntimeEvents>& runtime() const { return runtime_; }
  bool HasModule(const std::string& module_id) const { return modules_.contains(module_id); }

 private:
  ExtensionScript(IExtensionHost& host, const Extension& extension, jsengine::IsolatePtr isolate,
                  std::string origin);

  util::Error Start();
  // Runs `work`, which may run the script's code, for the holder of the engine's lock:
  // on a thread of the engine's that the holder waits for with a bound once the script's
  // top-level code has begun (before, the context holds nothing of the script's that a
  // call could run). False when the run was left behind, stopped and not returned.
  bool RunScriptCode(std::function<void()> work);
  // The module's loader makes its instance in this script.
  util::Result<std::shared_ptr<IModuleInstance>> LoadInstance(
      const std::shared_ptr<IModuleLoader>& loader, std::shared_ptr<ModuleContext> context,
      ToggleLibraryExtensionPermissions granted);

  IExtensionHost& host_;
  const Extension& extension_;
  util::StringMap<std::shared_ptr<IModuleInstance>> modules_;
  util::StringMap<std::shared_ptr<IModuleLoader>> loaders_;
  // The runtime module's instance and its events, both null while it is not loaded.
  std::shared_ptr<IModuleInstance> runtime_instance_;
  std::shared_ptr<IRuntimeEvents> runtime_;
  const std::string origin_;
  const jsengine::IsolatePtr isolate_;
  // Shared by the script's module contexts, so its calls settle and reach the platform
  // in the order it made them.
  std::shared_ptr<ScriptTaskQueue> tasks_;
  // Set once Dispose begins; the queue drops the script's tasks from then on.
  const std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  jsengine::ContextPtr context_;
  jsengine::ScriptPtr script_;
  jsengine::ObjectPtr global_;
  jsengine::ObjectPtr kuv_;
  bool disposed_ = false;
  // Set once its top-level code begins to run.
  bool started_ = false;
};

}  // namespace kuv
