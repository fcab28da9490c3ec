// What an extension and its scripts use of the engine that holds them, so that neither
// depends on the engine itself. Everything but the module table is fixed for the
// engine's life (the RPC service once Initialize made it) and readable without the
// engine's lock; the module table needs the lock held.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "analytics/analytics.h"
#include "jsengine/fwd.h"
#include "kuv/api/engine.h"
#include "kuv/api/module_views.h"
#include "kuv/engine/engine_options.h"
#include "kuv/rpc/rpc_service.h"
#include "util/logger.h"

namespace kuv {

class PostedWork;

class IExtensionHost {
 public:
  virtual ~IExtensionHost() = default;

  virtual const Config& config() const = 0;
  virtual const EngineOptions& options() const = 0;
  virtual const std::shared_ptr<util::Logger>& logger() const = 0;
  virtual const std::shared_ptr<analytics::IAnalyticsSession>& analytics() const = 0;
  // Null before Initialize.
  virtual std::shared_ptr<RPCService> rpc() const = 0;
  // The engine as the scripts' modules reach it.
  virtual IEngine* engine() = 0;
  // The engine's extension operations, for tasks that may outlive the engine.
  virtual std::weak_ptr<IEngineExtensions> WeakExtensions() = 0;
  // The installed modules, under the lock.
  virtual const ModuleLoaderTable& modules() const = 0;
  // The store's update list address, with the placeholders of FillUpdateURL. Which store
  // is a question to the local agent over HTTP: never asked with the engine's lock held,
  // and given up once the engine's disposal begins.
  virtual std::string GetStoreExtensionUpdateURL() const = 0;
  // Requested once the engine's disposal begins: waits made for the engine end.
  virtual std::stop_token closing() const = 0;
  // Where the engine's tasks go (the periodic update checks' among them): disposal
  // closes it and waits for what still runs.
  virtual const std::shared_ptr<PostedWork>& posted_work() const = 0;
  // The isolates whose scripts a teardown may have to stop, and whose runs that never
  // return are stopped (the extension is then disabled). Under the lock.
  virtual void WatchIsolate(const std::string& extension_id,
                            const jsengine::IsolatePtr& isolate) = 0;
  virtual void UnwatchIsolate(const jsengine::IsolatePtr& isolate) = 0;
  // Stops and disposes an extension's isolate without waiting for a thread that does not
  // come back (a script stuck inside an engine builtin): such an isolate is disposed
  // once its thread has returned, or left to the process's end. Under the lock.
  virtual void DisposeIsolate(const std::string& extension_id,
                              const jsengine::IsolatePtr& isolate) = 0;
  // Whether an isolate of the extension still waits for its thread; a new one is not
  // made for it meanwhile. Under the lock.
  virtual bool IsolateStranded(const std::string& extension_id) const = 0;
  // Runs `work`, calls into `isolate` that may run its scripts (top-level code, lifecycle
  // listeners), on a thread of its own, which the caller (the holder of the engine's
  // lock) waits for until it ends, or until the isolate was stopped at a limit and the
  // run has not come back within a grace: false then, the run left behind
  // (script_runner.h). `work` holds what it uses by shared_ptr and changes nothing the
  // caller keeps using.
  virtual bool RunScripts(const jsengine::IsolatePtr& isolate, std::function<void()> work) = 0;
  // What an extension's isolate calls on its script's thread when it reaches its heap
  // limit. That thread may hold the engine's lock, so the handler only hands the disable
  // to a task of its own, and holds the engine weakly.
  virtual std::function<void(std::weak_ptr<jsengine::Isolate>)> HeapLimitHandler(
      std::string extension_id) = 0;
};

}  // namespace kuv
