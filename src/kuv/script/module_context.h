// What one module instance is given for one script, and the toolkit every built-in
// module is written with: script-prefixed log lines and errors, builders of script
// objects, host functions and event objects, the ways of answering a script call
// (at once, through a promise settled by a task, or forwarded to the platform), and the
// registration of the module's platform-facing handlers.
//
// Messages about a script call read "<extension>/<module>: <call>: <message>", or
// "<extension>/<module>: <message>" for an empty call name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsengine/fwd.h"
#include "kuv/records/extension_manifest.h"
#include "kuv/rpc/rpc_service.h"
#include "kuv/script/engine_work.h"
#include "kuv/script/pending_calls.h"
#include "kuv/script/platform_lane.h"
#include "kuv/script/script_task_queue.h"
#include "util/error.h"
#include "util/json.h"
#include "util/logger.h"

namespace kuv {

class IEngine;
class EventHandler;

// Looks at a call's arguments before it is answered; an error refuses the call (a
// missing permission, a bad argument).
using PreCheck = std::function<util::Error(const std::vector<jsengine::ValuePtr>& args)>;
// Makes a call's answer from its arguments. A JSON null is "no value".
using ValueProducer =
    std::function<util::Result<util::JsonValue>(const std::vector<jsengine::ValuePtr>& args)>;
// Work that must happen after the script has its answer.
using FollowUp = std::function<void()>;
// Hands a call's answer over once it is made, from whichever thread made it.
using ValueSettle = std::function<void(util::Result<util::JsonValue>)>;

// The parts of a module context. The context owns none of what they name: the engine,
// logger and platform channel belong to the engine, the handles to the script.
struct ModuleContextFields {
  IEngine* engine = nullptr;
  std::shared_ptr<util::Logger> logger;
  // Held weakly by the context: the engine decides when the channel goes.
  std::shared_ptr<RPCService> rpc;
  std::string module;  // the module id, as the loader's state names it ("tabs")
  // The "module_version" the extension's manifest names; may be empty.
  std::string version;
  std::string extension;  // the extension id
  ExtensionManifest manifest;
  jsengine::IsolatePtr isolate;
  jsengine::ContextPtr context;
  jsengine::ObjectPtr global;
  jsengine::ObjectPtr kuv;
  // The script's task queue, shared by all module contexts of one script so that its
  // calls settle and reach the platform in call order. Null: the context makes its own.
  std::shared_ptr<ScriptTaskQueue> tasks;
  // The extension's pending calls, shared by all its scripts' module contexts so that
  // their bound is the extension's. Null: the context counts its own.
  std::shared_ptr<PendingCalls> pending_calls;
  // The lane of the platform's deliveries to the extension's scripts, shared by all their
  // module contexts so that the extension hears them in order. Null: the context makes
  // its own.
  std::shared_ptr<PlatformLane> platform_lane;
  // Where work for the engine that runs beside the script's queue goes. Null: straight to
  // the script pool, uncounted (a context without an engine).
  std::shared_ptr<IEngineWork> engine_work;
};

class ModuleContext : public std::enable_shared_from_this<ModuleContext> {
 public:
  static std::shared_ptr<ModuleContext> New(ModuleContextFields fields);

  ModuleContext(const ModuleContext&) = delete;
  ModuleContext& operator=(const ModuleContext&) = delete;

  IEngine* engine() const { return engine_; }
  const std::shared_ptr<util::Logger>& logger() const { return logger_; }
  // Null once the engine has let the channel go.
  std::shared_ptr<RPCService> rpc() const { return rpc_.lock(); }
  const std::string& module_id() const { return module_; }
  const std::string& version() const { return version_; }
  const std::string& extension_id() const { return extension_; }
  const ExtensionManifest& manifest() const { return manifest_; }
  const jsengine::IsolatePtr& isolate() const { return isolate_; }
  const jsengine::ContextPtr& context() const { return context_; }
  const jsengine::ObjectPtr& global() const { return global_; }
  const jsengine::ObjectPtr& kuv() const { return kuv_; }
  const std::shared_ptr<ScriptTaskQueue>& tasks() const { return tasks_; }
  const std::shared_ptr<PlatformLane>& platform_lane() const { return platform_lane_; }

  // `cause` behind the script prefix, still attached for util::Is and util::As.
  util::Error ScriptError(const util::Error& cause, std::string_view call) const;
  // `message` behind the script prefix.
  std::string ScriptText(std::string_view message, std::string_view call) const;

  void LogInfoJS(std::string_view message, std::string_view call) const;
  void LogWarnJS(std::string_view message, std::string_view call) const;
  void LogErrorJS(std::string_view message, std::string_view call) const;
  void LogErrJS(const util::Error& err, std::string_view call) const;

  // Builders: on failure they append to `errors` and return null, so that a module can
  // make all its parts and report every failure at once.
  jsengine::ObjectPtr NewObject(std::vector<util::Error>& errors) const;
  // Sets the function as `holder`'s property `name` when a holder is given.
  jsengine::FunctionPtr NewFunction(std::string_view name, std::vector<util::Error>& errors,
                                    const jsengine::ObjectPtr& holder,
                                    jsengine::HostCallback callback) const;
  // A function whose every call is forwarded to the platform as `method`
  // ("kuv.tabs.get"); `name` is its short name on the holder ("get").
  jsengine::FunctionPtr NewFunctionRPC(std::string_view name, const std::string& method,
                                       std::vector<util::Error>& errors,
                                       const jsengine::ObjectPtr& holder);
  // The event `method` ("kuv.tabs.onCreated"); its event object becomes `holder`'s
  // property `name`.
  std::shared_ptr<EventHandler> NewModuleHandler(std::string_view name,
                                                 std::vector<util::Error>& errors,
                                                 const jsengine::ObjectPtr& holder,
                                                 const std::string& method);

  // Platform requests of `method` for this extension, for a handler that touches no
  // script (it answers at once, later, or does work for the extension as a whole only
  // when it is the first of the extension's handlers to hear a request). Every script of
  // the extension that registers the method hears its requests, in load order; a later
  // registration of the same method by this context replaces its earlier one, and
  // unregistering removes only this context's own.
  void RegisterRPCLater(const std::string& method, RPCListenerRequestLater handler);
  // A handler that reaches the script's own objects (calls its listeners or functions):
  // it runs as a task of the script's queue through the extension's platform lane, so
  // the extension's scripts hear the platform's requests one at a time, in order, and it
  // answers once it has run. The thread that drains the platform's connection only
  // enters it in the lane, so a script that never returns holds neither that connection
  // nor the other extensions; the request counts in the connection's inbox until then.
  void RegisterRPCOnScript(const std::string& method,
                           std::function<RPCAnswer(const RPCRequest& request)> handler);
  // A handler that calls the script function `function` with `receiver` as `this` and
  // the request's parameters as arguments, and answers with its return value as JSON
  // (null for undefined and other values JSON cannot represent).
  void RegisterRPCV8(const std::string& method, jsengine::ValuePtr receiver,
                     jsengine::FunctionPtr function);
  void UnregisterRPC(const std::string& method);

  // Runs `task` on the script pool beside the script's queue, as the engine's work: the
  // engine's disposal waits for it, and a task that starts once that disposal has begun
  // is told so (`engine_closed`) and must leave the engine alone. False when the task
  // was dropped uncalled.
  bool PostEngineWork(std::function<void(bool engine_closed)> task) const;

  // Releases; nothing for null.
  static void DisposeObject(const jsengine::ObjectPtr& object);
  static void DisposeFunction(const jsengine::FunctionPtr& function);
  static void DisposeHandler(const std::shared_ptr<EventHandler>& handler);

  // Answering a script call named `call` ("kuv.tabs.get") from its host callback.
  // Synchronous: the check or producer runs now, on the script's thread; failures are
  // thrown into the script.
  void FunctionReturnUndefined(std::string_view call, jsengine::FunctionCallbackInfo& info,
                               const PreCheck& check) const;
  // The produced value, or null when there is none.
  void FunctionReturn(std::string_view call, jsengine::FunctionCallbackInfo& info,
                      const ValueProducer& produce) const;
  // Through a promise that a task of the script's queue settles; failures reject it.
  // `check` and `follow_up` may be empty; the follow-up runs once the promise resolved.
  void FunctionResolveUndefined(std::string_view call, jsengine::FunctionCallbackInfo& info,
                                PreCheck check, FollowUp follow_up);
  // Resolves with the produced value (null when there is none).
  void FunctionResolve(std::string_view call, jsengine::FunctionCallbackInfo& info,
                       ValueProducer produce);
  // The same for a value that may take long to make (it waits for the network) and
  // needs no arguments. `start` runs now, on the script's thread, and must neither wait
  // nor take the engine's lock: it hands the work to whoever makes the value (which may
  // be work already under way for an earlier call) and returns. The settle it is given
  // joins the script's queue when called, so the script's other settles and sends go on
  // meanwhile, and a thousand such calls hold no thread while they wait.
  void FunctionResolveLater(std::string_view call, jsengine::FunctionCallbackInfo& info,
                            const std::function<void(ValueSettle settle)>& start);
  // Forwards the call to the platform as a request `call` with the extension id and the
  // arguments as JSON; the promise settles with the platform's result, or is rejected
  // with its error object {code, message, data}.
  void FunctionResolveRPC(std::string_view call, jsengine::FunctionCallbackInfo& info,
                          PreCheck check);

  // Rejects with the prefixed error text as a string, and logs that text.
  void FunctionRejectError(const util::Error& err, std::string_view call,
                           const jsengine::PromiseResolverPtr& resolver) const;
  // Rejects with `value` as a script value; not logged.
  void FunctionRejectAny(const util::JsonValue& value, std::string_view call,
                         const jsengine::PromiseResolverPtr& resolver) const;
  // Makes the calling script's call throw an Error with the prefixed text, and logs it.
  void FunctionThrowError(const util::Error& err, std::string_view call,
                          const jsengine::FunctionCallbackInfo& info) const;

 private:
  explicit ModuleContext(ModuleContextFields fields);

  // Whether the script this context serves has gone (its context or isolate released):
  // an answer then reaches no one.
  bool ScriptGone() const;
  // Rejects with `reason`, released afterwards; when it could not be made, logs that
  // under `made_failure` instead.
  void RejectWith(util::Result<jsengine::ValuePtr> reason, std::string_view made_failure,
                  std::string_view call, const jsengine::PromiseResolverPtr& resolver) const;

  // Keeps `token` as this context's registration of `method` and lets the service go
  // of the one it replaces.
  void KeepRegistration(const std::string& method, RPCHandlerToken token,
                        const std::shared_ptr<RPCService>& rpc);

  // A new resolver handed to the script as the call's result with the call's arguments,
  // or null when the call has already been answered with a failure.
  struct PromiseCall;
  std::shared_ptr<PromiseCall> StartPromiseCall(std::string_view call,
                                                jsengine::FunctionCallbackInfo& info,
                                                std::string_view arguments_failure);
  // Answers a call past the bound of pending calls with a promise rejected at once.
  void RefuseCall(std::string_view call, jsengine::FunctionCallbackInfo& info) const;
  // The task half of FunctionResolveRPC.
  void SendForwardedCall(const std::shared_ptr<PromiseCall>& pending, const PreCheck& check);
  // The call's arguments as JSON once the check passed; the arguments are released.
  util::Result<std::vector<util::JsonValue>> ForwardedCallParams(PromiseCall& pending,
                                                                 const PreCheck& check) const;
  // Settles a forwarded call with the platform's answer.
  void SettleForwardedCall(const PromiseCall& pending, const std::optional<util::JsonValue>& result,
                           const std::optional<RPCError>& error) const;

  IEngine* const engine_;
  const std::shared_ptr<util::Logger> logger_;
  const std::weak_ptr<RPCService> rpc_;
  const std::string module_;
  const std::string version_;
  const std::string extension_;
  const ExtensionManifest manifest_;
  const jsengine::IsolatePtr isolate_;
  const jsengine::ContextPtr context_;
  const jsengine::ObjectPtr global_;
  const jsengine::ObjectPtr kuv_;
  const std::shared_ptr<ScriptTaskQueue> tasks_;
  const std::shared_ptr<PendingCalls> pending_calls_;
  const std::shared_ptr<PlatformLane> platform_lane_;
  const std::shared_ptr<IEngineWork> engine_work_;

  // Guards registrations_ only; never held across a call out, so that the handlers the
  // service lets go are released outside every lock of this layer.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex registrations_mu_;
  std::map<std::string, RPCHandlerToken, std::less<>> registrations_;
};

}  // namespace kuv
