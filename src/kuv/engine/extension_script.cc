#include "kuv/engine/extension_script.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "jsengine/jsengine.h"
#include "kuv/engine/extension.h"
#include "kuv/engine/extension_host.h"
#include "kuv/engine/posted_work.h"
#include "kuv/records/permissions.h"
#include "kuv/script/module_context.h"
#include "kuv/script/script_task_queue.h"
#include "util/file.h"
#include "util/path.h"

namespace kuv {

namespace {

// The script's file, which must lie inside the extension's folder: an entry whose ".."
// parts lead out of it reads nothing. Its source lives on in the isolate's heap, so a
// file larger than the heap limit could never run: it is refused before it is read,
// rather than copied whole, several times over, into the process's memory for seconds
// while the engine's lock waits, only to reach the heap limit at its compilation.
util::Result<std::string> ReadScriptFile(const std::string& directory, const std::string& origin,
                                         size_t max_bytes) {
  const std::string path = util::JoinPath(directory, origin);
  if (!util::IsInsideFolder(directory, path)) {
    return util::Errorf("open {}: path leaves the extension directory", path);
  }
  return util::ReadFile(path, max_bytes);
}

}  // namespace

ExtensionScript::ExtensionScript(IExtensionHost& host, const Extension& extension,
                                 jsengine::IsolatePtr isolate, std::string origin)
    : host_(host),
      extension_(extension),
      origin_(std::move(origin)),
      isolate_(std::move(isolate)),
      tasks_(ScriptTaskQueue::New()) {
  // What is left of the script's calls once it is stopped, or once it has gone (a start
  // that failed, a disable, a reload) while its isolate lives on, goes without running:
  // each would only fail on the stopped isolate or the released context, and log that.
  tasks_->DropWhenStopped(
      // Held, not watched: the check runs under the queue's lock, where letting go of the
      // last reference would dispose the isolate. The module contexts hold it anyway.
      [iso = isolate_, gone = gone_] {
        return gone->load(std::memory_order_acquire) || iso->Disposed() ||
               iso->HeapLimitReached() || iso->RunTimeLimitReached();
      },
      [logger = host_.logger(), id = extension.entry().state.id, origin = origin_](size_t dropped) {
        if (logger && dropped > 0) {
          logger->Info(fmt::format("{}: {}: dropped {} pending calls of the stopped script", id,
                                   origin, dropped));
        }
      });
}

ExtensionScript::~ExtensionScript() { Dispose(); }

util::Result<std::unique_ptr<ExtensionScript>> ExtensionScript::New(IExtensionHost& host,
                                                                    const Extension& extension,
                                                                    jsengine::IsolatePtr isolate,
                                                                    std::string origin) {
  std::unique_ptr<ExtensionScript> script(
      new ExtensionScript(host, extension, std::move(isolate), std::move(origin)));
  if (util::Error err = script->Start()) {
    script->Dispose();
    return err;
  }
  return script;
}

util::Error ExtensionScript::Start() {
  util::Result<std::string> source =
      ReadScriptFile(extension_.entry().state.path, origin_, host_.options().script_heap_limit);
  if (!source.ok()) return util::Wrap(source.error(), "failed to read file");

  util::Result<jsengine::ContextPtr> context = jsengine::NewContext(isolate_);
  if (!context.ok()) return util::Wrap(context.error(), "failed to create context");
  context_ = *context;

  util::Result<jsengine::ScriptPtr> script =
      jsengine::NewScriptWithOrigin(isolate_, context_, *source, origin_, /*eager=*/false);
  if (!script.ok()) return util::Wrap(script.error(), "failed to compile");
  script_ = *script;

  util::Result<jsengine::ObjectPtr> global = context_->Global();
  if (!global.ok()) return util::Wrap(global.error(), "failed to get global object");
  global_ = *global;

  util::Result<jsengine::ObjectPtr> kuv = jsengine::NewObject(isolate_, context_);
  if (!kuv.ok()) return util::Wrap(kuv.error(), "failed to create kuv object");
  kuv_ = *kuv;
  if (!global_->SetProperty(context_, "kuv", kuv_))
    return util::NewError("failed to set kuv object");

  const LibraryManifestExtension& entry = extension_.entry();
  const ToggleLibraryExtensionModules no_modules;
  const ToggleLibraryExtensionModules& loaded = entry.modules ? *entry.modules : no_modules;
  for (const auto& [module_id, module] : entry.manifest.modules) {
    if (!IsLoaded(loaded, entry.manifest, module_id)) continue;
    if (util::Error err = ModuleLoad(module_id, module.module_version)) {
      return util::Wrapf(err, "failed to load module {}", module_id);
    }
  }

  started_ = true;
  auto ran = std::make_shared<util::Error>();
  if (!RunScriptCode(
          [script = script_, context = context_, ran] { *ran = script->RunForEffects(context); })) {
    return util::NewError("failed to run: stopped, and not returned");
  }
  if (*ran) return util::Wrap(*ran, "failed to run");
  return {};
}

bool ExtensionScript::RunScriptCode(std::function<void()> work) {
  if (!started_) {
    work();
    return true;
  }
  return host_.RunScripts(isolate_, std::move(work));
}

util::Result<std::shared_ptr<IModuleInstance>> ExtensionScript::LoadInstance(
    const std::shared_ptr<IModuleLoader>& loader, std::shared_ptr<ModuleContext> context,
    ToggleLibraryExtensionPermissions granted) {
  // Into a running script, the load assigns through whatever setters the script has put
  // on `kuv`, the global object or Object.prototype.
  using Loaded = util::Result<std::shared_ptr<IModuleInstance>>;
  auto loaded = std::make_shared<std::optional<Loaded>>();
  if (!RunScriptCode([loader, context = std::move(context), granted = std::move(granted), loaded] {
        *loaded = loader->Load(context, granted);
      })) {
    return util::NewError("stopped, and not returned");
  }
  return std::move(**loaded);
}

util::Error ExtensionScript::ModuleLoad(const std::string& module_id, const std::string& version) {
  const auto found = host_.modules().find(module_id);
  if (found == host_.modules().end() || !found->second) {
    return util::NewError("module is not installed");
  }
  const std::shared_ptr<IModuleLoader> loader = found->second;
  const ModuleState module_state = loader->GetState();
  const LibraryManifestExtension& entry = extension_.entry();

  std::shared_ptr<ModuleContext> context = ModuleContext::New(ModuleContextFields{
      .engine = host_.engine(),
      .logger = host_.logger(),
      .rpc = host_.rpc(),
      .module = module_state.id,
      .version = version,
      .extension = entry.state.id,
      .manifest = entry.manifest,
      .isolate = isolate_,
      .context = context_,
      .global = global_,
      .kuv = kuv_,
      .tasks = tasks_,
      .pending_calls = extension_.pending_calls(),
      .platform_lane = extension_.platform_lane(),
      .engine_work = host_.posted_work(),
  });

  ToggleLibraryExtensionPermissions granted;
  if (entry.permissions) {
    if (const auto grants = entry.permissions->find(module_id);
        grants != entry.permissions->end()) {
      granted = grants->second;
    }
  }

  util::Result<std::shared_ptr<IModuleInstance>> instance =
      LoadInstance(loader, std::move(context), std::move(granted));
  if (!instance.ok())
    return util::Wrapf(instance.error(), "failed to load module {}", module_state.id);

  if (auto events = std::dynamic_pointer_cast<IRuntimeEvents>(*instance)) {
    runtime_instance_ = *instance;
    runtime_ = std::move(events);
  }
  // Its listeners' failures are only logged, and a stop is the caller's to find.
  if (runtime_) {
    RunScriptCode([runtime = runtime_, module_state] { runtime->InvokeModuleLoad(module_state); });
  }

  // A module loaded twice into one script replaces its instance; the old one goes.
  if (const auto old = modules_.find(module_state.id); old != modules_.end() && old->second) {
    if (old->second != *instance) old->second->Unload();
  }
  modules_[module_state.id] = *instance;
  loaders_[module_state.id] = loader;
  return {};
}

util::Error ExtensionScript::ModuleUnload(const std::string& module_id) {
  const auto instance = modules_.find(module_id);
  const auto loader = loaders_.find(module_id);
  if (instance == modules_.end() || loader == loaders_.end()) {
    return util::Errorf("module {} is not loaded", module_id);
  }
  const std::shared_ptr<IModuleInstance> unloaded = instance->second;
  const std::shared_ptr<IModuleLoader> unloaded_loader = loader->second;
  if (unloaded == runtime_instance_) {
    runtime_instance_.reset();
    runtime_.reset();
  }
  modules_.erase(instance);
  loaders_.erase(loader);
  if (unloaded) unloaded->Unload();
  if (runtime_) {
    RunScriptCode([runtime = runtime_, module_state = unloaded_loader->GetState()] {
      runtime->InvokeModuleUnload(module_state);
    });
  }
  return {};
}

util::Error ExtensionScript::PermissionGrant(const std::string& module_id,
                                             const std::string& permission) {
  const auto instance = modules_.find(module_id);
  if (instance == modules_.end()) return util::Errorf("module {} is not loaded", module_id);
  if (util::Error err = instance->second->Grant(permission)) {
    return util::Wrapf(err, "failed to grant {}", permission);
  }
  if (runtime_) {
    RunScriptCode([runtime = runtime_, module_id, permission] {
      runtime->InvokePermissionGrant(module_id, permission);
    });
  }
  return {};
}

util::Error ExtensionScript::PermissionRevoke(const std::string& module_id,
                                              const std::string& permission) {
  const auto instance = modules_.find(module_id);
  if (instance == modules_.end()) return util::Errorf("module {} is not loaded", module_id);
  if (util::Error err = instance->second->Revoke(permission)) {
    return util::Wrapf(err, "failed to revoke {}", permission);
  }
  if (runtime_) {
    RunScriptCode([runtime = runtime_, module_id, permission] {
      runtime->InvokePermissionRevoke(module_id, permission);
    });
  }
  return {};
}

void ExtensionScript::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  // Before anything is released: a call of the script that is still queued is dropped
  // from here on rather than run against what goes below.
  gone_->store(true, std::memory_order_release);
  // Behind a task stuck in this script (on the pool, or on an I/O thread it was run in
  // place on), what is queued would otherwise wait for that task for good.
  tasks_->DropIfStopped();
  for (auto& [id, instance] : modules_) {
    if (instance) instance->Unload();
  }
  modules_.clear();
  loaders_.clear();
  if (script_) script_->Dispose();
  if (kuv_) kuv_->Dispose();
  if (global_) global_->Dispose();
  if (context_) context_->Dispose();
}

}  // namespace kuv
