/*
 * Gives built-in modules their shared helpers: prefixed logging, builders for script objects, and
 * registration of handlers for platform requests. Builders report into a caller's error list and
 * return null instead of stopping. Registrations all end in RegisterRPCLater, which remembers one
 * token per method so that a replacement or removal touches only this context's own handler.
 * Handlers that reach the script wrap themselves in a task for the platform lane first. The
 * registration map is the only mutable state here, and its lock is dropped before the platform
 * service is called.
 */
#include "kuv/script/module_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "jsengine/context.h"
#include "jsengine/convert/param_conversion.h"
#include "jsengine/function.h"
#include "jsengine/object.h"
#include "jsengine/value.h"
#include "kuv/script/event_handler.h"
#include "util/worker_pool.h"

namespace kuv {

// The context must be owned by a shared_ptr from the start: NewFunctionRPC and NewModuleHandler
// take references to it through enable_shared_from_this.
std::shared_ptr<ModuleContext> ModuleContext::New(ModuleContextFields fields) {
  return std::shared_ptr<ModuleContext>(new ModuleContext(std::move(fields)));
}

// A missing queue, call counter or lane is replaced by a private one, so later code uses these
// without a null check. `engine_work_` may stay null, and PostEngineWork handles that. Only a weak
// reference to the channel is kept.
ModuleContext::ModuleContext(ModuleContextFields fields)
    : engine_(fields.engine),
      logger_(std::move(fields.logger)),
      rpc_(fields.rpc),
      module_(std::move(fields.module)),
      version_(std::move(fields.version)),
      extension_(std::move(fields.extension)),
      manifest_(std::move(fields.manifest)),
      isolate_(std::move(fields.isolate)),
      context_(std::move(fields.context)),
      global_(std::move(fields.global)),
      kuv_(std::move(fields.kuv)),
      tasks_(fields.tasks ? std::move(fields.tasks) : ScriptTaskQueue::New()),
      pending_calls_(fields.pending_calls ? std::move(fields.pending_calls)
                                          : std::make_shared<PendingCalls>()),
      platform_lane_(fields.platform_lane ? std::move(fields.platform_lane) : PlatformLane::New()),
      engine_work_(std::move(fields.engine_work)) {}

// Wrapf puts the ": " before the cause itself, so these formats end without one, while ScriptText
// has to write it. Both then read alike, as in "abc/tabs: kuv.tabs.get: not found".
util::Error ModuleContext::ScriptError(const util::Error& cause, std::string_view call) const {
  if (call.empty()) return util::Wrapf(cause, "{}/{}", extension_, module_);
  return util::Wrapf(cause, "{}/{}: {}", extension_, module_, call);
}

std::string ModuleContext::ScriptText(std::string_view message, std::string_view call) const {
  if (call.empty()) return fmt::format("{}/{}: {}", extension_, module_, message);
  return fmt::format("{}/{}: {}: {}", extension_, module_, call, message);
}

bool ModuleContext::PostEngineWork(std::function<void(bool engine_closed)> task) const {
  // Without an engine there is no disposal to watch for, so the task is always told that the
  // engine is open.
  if (!engine_work_) return ScriptWorkerPool().Post([task = std::move(task)] { task(false); });
  // closed() is asked when the task starts, not when it is posted, so a disposal that began while
  // it waited in the pool is noticed. The captured pointer keeps the counter alive until then.
  return engine_work_->Post(
      [work = engine_work_, task = std::move(task)] { task(work->closed()); });
}

void ModuleContext::LogInfoJS(std::string_view message, std::string_view call) const {
  if (logger_) logger_->Info(ScriptText(message, call));
}

void ModuleContext::LogWarnJS(std::string_view message, std::string_view call) const {
  if (logger_) logger_->Warning(ScriptText(message, call));
}

void ModuleContext::LogErrorJS(std::string_view message, std::string_view call) const {
  if (logger_) logger_->Error(ScriptText(message, call));
}

void ModuleContext::LogErrJS(const util::Error& err, std::string_view call) const {
  // Passes the error on as an error, not as flattened text, so its cause stays attached for the
  // logger.
  if (logger_) logger_->Err(ScriptError(err, call));
}

jsengine::ObjectPtr ModuleContext::NewObject(std::vector<util::Error>& errors) const {
  util::Result<jsengine::ObjectPtr> object = jsengine::NewObject(isolate_, context_);
  if (!object.ok()) {
    // A null result always comes with an entry in `errors`; callers can build on and check the
    // list once at the end.
    errors.push_back(util::Wrap(object.error(), "failed to create object"));
    return nullptr;
  }
  return *object;
}

jsengine::FunctionPtr ModuleContext::NewFunction(std::string_view name,
                                                 std::vector<util::Error>& errors,
                                                 const jsengine::ObjectPtr& holder,
                                                 jsengine::HostCallback callback) const {
  util::Result<jsengine::FunctionPtr> function =
      jsengine::NewFunction(isolate_, context_, std::move(callback));
  if (!function.ok()) {
    errors.push_back(util::Wrapf(function.error(), "failed to create function {}", name));
    return nullptr;
  }
  // A holder that refuses the property leaves the function unreachable, which the
  // module's own checks of its objects would show; the function itself is still good.
  if (holder) holder->SetProperty(context_, name, *function);
  return *function;
}

jsengine::FunctionPtr ModuleContext::NewFunctionRPC(std::string_view name,
                                                    const std::string& method,
                                                    std::vector<util::Error>& errors,
                                                    const jsengine::ObjectPtr& holder) {
  // Weak: a script may keep the function after its module instance is gone.
  return NewFunction(name, errors, holder,
                     [weak = weak_from_this(), method](jsengine::FunctionCallbackInfo& info) {
                       if (std::shared_ptr<ModuleContext> self = weak.lock()) {
                         self->FunctionResolveRPC(method, info, nullptr);
                       }
                     });
}

std::shared_ptr<EventHandler> ModuleContext::NewModuleHandler(std::string_view name,
                                                              std::vector<util::Error>& errors,
                                                              const jsengine::ObjectPtr& holder,
                                                              const std::string& method) {
  // The `kuv::` is needed: inside this member the bare name would find the member itself. The
  // handler holds a strong reference to this context, so the context lives at least as long as the
  // handler.
  util::Result<std::shared_ptr<EventHandler>> handler =
      kuv::NewModuleHandler(shared_from_this(), method);
  if (!handler.ok()) {
    errors.push_back(util::Wrapf(handler.error(), "failed to create handler {}", name));
    return nullptr;
  }
  if (holder) holder->SetProperty(context_, name, (*handler)->object());
  // The context keeps no reference. The caller must hold the handler, because the event's
  // functions reach it only weakly and do nothing once it is gone.
  return *handler;
}

void ModuleContext::RegisterRPCLater(const std::string& method, RPCListenerRequestLater handler) {
  std::shared_ptr<RPCService> rpc = rpc_.lock();
  // With the channel gone nothing is registered, and the handler is dropped without a report.
  if (!rpc) return;
  // The new handler is registered before the one it replaces is removed, so a replacement leaves
  // no gap in which requests go unheard.
  KeepRegistration(method, rpc->RegisterLater(method, extension_, std::move(handler)), rpc);
}

void ModuleContext::KeepRegistration(const std::string& method, RPCHandlerToken token,
                                     const std::shared_ptr<RPCService>& rpc) {
  RPCHandlerToken replaced = 0;
  {
    std::lock_guard lock(registrations_mu_);
    // Tokens grow with every registration: of two that crossed, the later one is kept.
    RPCHandlerToken& kept = registrations_[method];
    // A first registration finds a fresh 0, which here means none: with token 7, min gives 0 and 7
    // is kept. A later 9 replaces 7. Should 9 be stored before 7 arrives, min gives 7, so the late
    // but older registration is the one removed.
    replaced = std::min(kept, token);
    kept = std::max(kept, token);
  }
  // The service lets go of the replaced handler inside this call, which may release
  // script functions and so take the engine's locks: no lock of this context is held.
  if (replaced != 0) rpc->Unregister(method, extension_, replaced);
}

void ModuleContext::RegisterRPCOnScript(
    const std::string& method, std::function<RPCAnswer(const RPCRequest& request)> handler) {
  // Shared so that each request's task copies a pointer and not the handler with everything it has
  // captured.
  auto shared =
      std::make_shared<const std::function<RPCAnswer(const RPCRequest&)>>(std::move(handler));
  // Captures the lane and queue but not the context, so a registration does not keep the context
  // alive. The parameters are copied into the task because `request` is only a reference and the
  // task may run after this call has returned.
  RegisterRPCLater(method, [lane = platform_lane_, tasks = tasks_, handler = std::move(shared)](
                               const RPCRequest& request, RPCReply reply) {
    // A delivery dropped unrun (its script was stopped or unloaded) lets its reply go,
    // which answers nothing.
    lane->Enter(
        tasks, [handler, params = request.params, first = request.first, reply = std::move(reply)] {
          // An exception becomes an error answer, so a task that ran does not leave the platform's
          // request open or let the exception escape into the queue.
          try {
            reply((*handler)(RPCRequest{params, first}));
          } catch (const std::exception& e) {
            reply(util::NewError(e.what()));
          } catch (...) {
            reply(util::NewError("unknown exception"));
          }
        });
  });
}

void ModuleContext::RegisterRPCV8(const std::string& method, jsengine::ValuePtr receiver,
                                  jsengine::FunctionPtr function) {
  // The handler holds the context, receiver and function handles for as long as it stays
  // registered.
  RegisterRPCOnScript(
      method,
      [context = context_, receiver = std::move(receiver), function = std::move(function)](
          const RPCRequest& request) -> util::Result<std::optional<util::JsonValue>> {
        const std::vector<util::JsonValue>& params = request.params;
        std::vector<std::string> texts;
        texts.reserve(params.size());
        for (const util::JsonValue& param : params) {
          util::Result<std::string> text = util::EncodeJSON(param);
          // All parameters are encoded before any script value is made, so leaving here has
          // nothing to release.
          if (!text.ok()) return text.error();
          texts.push_back(std::move(*text));
        }
        util::Result<std::vector<jsengine::ValuePtr>> args =
            utilv8::ConvertJSONParamsToV8(context, texts);
        if (!args.ok()) return args.error();
        util::Result<jsengine::ValuePtr> returned = function->Call(context, receiver, *args);
        // Released before the result is checked, so a function that throws does not leave its
        // arguments behind.
        for (const jsengine::ValuePtr& arg : *args) arg->Dispose();
        if (!returned.ok()) return util::Wrap(returned.error(), "failed to call");
        util::Result<std::string> json = (*returned)->JSONStringify(context);
        (*returned)->Dispose();
        if (!json.ok()) return util::Wrap(json.error(), "failed to convert result to json");
        // The engine writes "undefined" for a function that returns nothing (and for other
        // values JSON has no form for), which no answer could carry.
        if (*json == "undefined")
          return std::optional<util::JsonValue>(util::JsonValue::Raw("null"));
        // The text is already JSON and is passed on as it stands. A function returning the string
        // "undefined" also ends here, because its JSON form carries quotes and so differs from the
        // bare word tested above.
        return std::optional<util::JsonValue>(util::JsonValue::Raw(std::move(*json)));
      });
}

void ModuleContext::UnregisterRPC(const std::string& method) {
  RPCHandlerToken token = 0;
  {
    std::lock_guard lock(registrations_mu_);
    auto it = registrations_.find(method);
    if (it == registrations_.end()) return;
    token = it->second;
    // Erased before the service is called, so of two concurrent calls only one gets the token; the
    // other finds no entry and returns.
    registrations_.erase(it);
  }
  // Outside the lock: the service releases the handler here. A registration that came
  // in between has a token of its own, which this leaves in place.
  if (std::shared_ptr<RPCService> rpc = rpc_.lock()) rpc->Unregister(method, extension_, token);
}

// Builders return null on failure, so these three accept null and let a half-built module be
// released without checks of its own.
void ModuleContext::DisposeObject(const jsengine::ObjectPtr& object) {
  if (object) object->Dispose();
}

void ModuleContext::DisposeFunction(const jsengine::FunctionPtr& function) {
  if (function) function->Dispose();
}

void ModuleContext::DisposeHandler(const std::shared_ptr<EventHandler>& handler) {
  if (handler) handler->Dispose();
}

}  // namespace kuv
