// The ways of answering a script call, and rejecting and throwing into the script.
#include <optional>
#include <utility>

#include "jsengine/context.h"
#include "jsengine/convert/param_conversion.h"
#include "jsengine/convert/promise_settlement.h"
#include "jsengine/convert/value_conversion.h"
#include "jsengine/function_callback_info.h"
#include "jsengine/isolate.h"
#include "jsengine/isolate_hold.h"
#include "jsengine/promise_resolver.h"
#include "jsengine/value.h"
#include "kuv/script/module_context.h"
#include "kuv/script/script_task_queue.h"
#include "util/strings.h"
#include "util/worker_pool.h"

namespace kuv {

namespace {

// A call's argument handles, released on every way out of whoever holds them.
class ArgumentValues {
 public:
  explicit ArgumentValues(std::vector<jsengine::ValuePtr> values) : values_(std::move(values)) {}
  ~ArgumentValues() {
    for (const jsengine::ValuePtr& value : values_) {
      if (value) value->Dispose();
    }
  }
  ArgumentValues(const ArgumentValues&) = delete;
  ArgumentValues& operator=(const ArgumentValues&) = delete;

  const std::vector<jsengine::ValuePtr>& values() const { return values_; }

 private:
  const std::vector<jsengine::ValuePtr> values_;
};

}  // namespace

// One promise handed to a script, from the call until it is settled; the resolver is
// released with it.
// It holds its place among the extension's pending calls, taken before it was made.
struct ModuleContext::PromiseCall {
  PromiseCall(std::string call, jsengine::PromiseResolverPtr resolver,
              std::vector<jsengine::ValuePtr> args, std::shared_ptr<PendingCalls> pending_calls)
      : call(std::move(call)),
        resolver(std::move(resolver)),
        args(std::move(args)),
        pending_calls(std::move(pending_calls)) {}
  ~PromiseCall() {
    resolver->Dispose();
    pending_calls->Release();
  }
  PromiseCall(const PromiseCall&) = delete;
  PromiseCall& operator=(const PromiseCall&) = delete;

  const std::string call;
  const jsengine::PromiseResolverPtr resolver;
  // Taken over by the task that answers the call.
  std::vector<jsengine::ValuePtr> args;
  const std::shared_ptr<PendingCalls> pending_calls;
};

void ModuleContext::FunctionReturnUndefined(std::string_view call,
                                            jsengine::FunctionCallbackInfo& info,
                                            const PreCheck& check) const {
  // The arguments are released before the call returns, so a handle is made only for
  // those the check looks at.
  util::Result<std::vector<jsengine::ValuePtr>> converted =
      utilv8::ConvertCallbackParamsToV8DuringCall(info);
  if (!converted.ok()) {
    FunctionThrowError(converted.error(), call, info);
    return;
  }
  const ArgumentValues args(std::move(*converted));
  if (check) {
    if (util::Error err = check(args.values())) {
      FunctionThrowError(err, call, info);
      return;
    }
  }
  info.SetReturnUndefined();
}

void ModuleContext::FunctionReturn(std::string_view call, jsengine::FunctionCallbackInfo& info,
                                   const ValueProducer& produce) const {
  util::Result<std::vector<jsengine::ValuePtr>> converted =
      utilv8::ConvertCallbackParamsToV8DuringCall(info);
  if (!converted.ok()) {
    FunctionThrowError(converted.error(), call, info);
    return;
  }
  const ArgumentValues args(std::move(*converted));
  util::Result<util::JsonValue> produced = produce(args.values());
  if (!produced.ok()) {
    FunctionThrowError(produced.error(), call, info);
    return;
  }
  // The plain answers need no trip through JSON: they reach the script as the same value.
  if (produced->is_null()) {
    info.SetReturnNull();
    return;
  }
  if (produced->is_bool()) {
    info.SetReturnBool(produced->AsBool());
    return;
  }
  if (util::IsFiniteJsonNumber(*produced)) {
    info.SetReturnNumber(produced->AsDouble());
    return;
  }
  const bool plain_text = produced->is_string() && utilv8::IsPlainText(produced->AsString());
  util::Result<jsengine::ValuePtr> value =
      plain_text ? jsengine::NewValueString(isolate_, produced->AsString())
                 : utilv8::ConvertAnyToV8(context_, *produced);
  if (!value.ok()) {
    FunctionThrowError(util::Wrap(value.error(), "failed to convert return value"), call, info);
    return;
  }
  info.SetReturnValue(*value);
  (*value)->Dispose();
}

std::shared_ptr<ModuleContext::PromiseCall> ModuleContext::StartPromiseCall(
    std::string_view call, jsengine::FunctionCallbackInfo& info,
    std::string_view arguments_failure) {
  if (!pending_calls_->TryAcquire()) {
    RefuseCall(call, info);
    return nullptr;
  }
  util::Result<jsengine::PromiseResolverPtr> resolver =
      jsengine::NewPromiseResolver(isolate_, context_);
  if (!resolver.ok()) {
    pending_calls_->Release();
    FunctionThrowError(resolver.error(), call, info);
    return nullptr;
  }
  util::Result<std::vector<jsengine::ValuePtr>> args = utilv8::ConvertCallbackParamsToV8(info);
  if (!args.ok()) {
    const util::Error err = arguments_failure.empty()
                                ? args.error()
                                : util::Wrap(args.error(), std::string(arguments_failure));
    // The promise never reaches the script, which gets undefined; the failure is logged.
    FunctionRejectError(err, call, *resolver);
    (*resolver)->Dispose();
    pending_calls_->Release();
    return nullptr;
  }
  info.SetReturnValue(*resolver);
  return std::make_shared<PromiseCall>(std::string(call), std::move(*resolver), std::move(*args),
                                       pending_calls_);
}

void ModuleContext::RefuseCall(std::string_view call, jsengine::FunctionCallbackInfo& info) const {
  const util::Error err = ScriptError(
      util::Errorf("too many pending calls: the extension already waits for the answers of {} "
                   "calls",
                   PendingCalls::kMaxPendingCalls),
      call);
  // Once per run of refusals: a script that calls in a loop would fill the log.
  if (logger_ && pending_calls_->FirstRefusal()) logger_->Err(err);
  util::Result<jsengine::PromiseResolverPtr> resolver =
      jsengine::NewPromiseResolver(isolate_, context_);
  if (!resolver.ok()) return;
  info.SetReturnValue(*resolver);
  RejectWith(jsengine::NewValueString(isolate_, err.Message()), "failed to create reject string",
             call, *resolver);
  (*resolver)->Dispose();
}

void ModuleContext::FunctionResolveUndefined(std::string_view call,
                                             jsengine::FunctionCallbackInfo& info, PreCheck check,
                                             FollowUp follow_up) {
  std::shared_ptr<PromiseCall> pending = StartPromiseCall(call, info, "");
  if (!pending) return;
  tasks_->Post([self = shared_from_this(), pending = std::move(pending), check = std::move(check),
                follow_up = std::move(follow_up)] {
    {
      const ArgumentValues args(std::move(pending->args));
      if (check) {
        if (util::Error err = check(args.values())) {
          self->FunctionRejectError(err, pending->call, pending->resolver);
          return;
        }
      }
    }
    if (util::Error err = utilv8::ResolveUndefined(pending->resolver, self->context_)) {
      self->FunctionRejectError(err, pending->call, pending->resolver);
      return;
    }
    if (follow_up) follow_up();
  });
}

void ModuleContext::FunctionResolve(std::string_view call, jsengine::FunctionCallbackInfo& info,
                                    ValueProducer produce) {
  std::shared_ptr<PromiseCall> pending = StartPromiseCall(call, info, "");
  if (!pending) return;
  tasks_->Post(
      [self = shared_from_this(), pending = std::move(pending), produce = std::move(produce)] {
        util::Result<util::JsonValue> produced = [&] {
          const ArgumentValues args(std::move(pending->args));
          return produce(args.values());
        }();
        if (!produced.ok()) {
          self->FunctionRejectError(produced.error(), pending->call, pending->resolver);
          return;
        }
        if (util::Error err = utilv8::ResolveAny(pending->resolver, self->context_, *produced)) {
          self->FunctionRejectError(err, pending->call, pending->resolver);
        }
      });
}

void ModuleContext::FunctionResolveLater(std::string_view call,
                                         jsengine::FunctionCallbackInfo& info,
                                         const std::function<void(ValueSettle settle)>& start) {
  std::shared_ptr<PromiseCall> pending = StartPromiseCall(call, info, "");
  if (!pending) return;
  start([self = shared_from_this(), pending](util::Result<util::JsonValue> produced) {
    self->tasks_->Post([self, pending, produced = std::move(produced)] {
      // Released on the queue, as every other call's arguments are.
      { const ArgumentValues args(std::move(pending->args)); }
      if (!produced.ok()) {
        self->FunctionRejectError(produced.error(), pending->call, pending->resolver);
        return;
      }
      if (util::Error err = utilv8::ResolveAny(pending->resolver, self->context_, *produced)) {
        self->FunctionRejectError(err, pending->call, pending->resolver);
      }
    });
  });
}

void ModuleContext::FunctionResolveRPC(std::string_view call, jsengine::FunctionCallbackInfo& info,
                                       PreCheck check) {
  std::shared_ptr<PromiseCall> pending =
      StartPromiseCall(call, info, "failed to get function arguments");
  if (!pending) return;
  // Without a check the send only converts the arguments and writes the request: a
  // brief task, which a thread settling the call before it runs in the same hold.
  const bool brief = !check;
  std::function<void()> send = [self = shared_from_this(), pending = std::move(pending),
                                check = std::move(check)] {
    self->SendForwardedCall(pending, check);
  };
  if (brief) {
    tasks_->PostBrief(std::move(send));
  } else {
    tasks_->Post(std::move(send));
  }
}

util::Result<std::vector<util::JsonValue>> ModuleContext::ForwardedCallParams(
    PromiseCall& pending, const PreCheck& check) const {
  std::optional<util::Result<std::vector<util::JsonValue>>> params;
  // The arguments are written out and released in one hold of the isolate, not one each.
  jsengine::WithIsolateHeld(isolate_, [&] {
    const ArgumentValues args(std::move(pending.args));
    params = utilv8::ConvertV8ParamsToAny(context_, args.values());
    if (!params->ok()) return;
    if (check) {
      if (util::Error err = check(args.values())) params = err;
    }
  });
  return std::move(*params);
}

void ModuleContext::SendForwardedCall(const std::shared_ptr<PromiseCall>& pending,
                                      const PreCheck& check) {
  util::Result<std::vector<util::JsonValue>> params = ForwardedCallParams(*pending, check);
  if (!params.ok()) {
    FunctionRejectError(params.error(), pending->call, pending->resolver);
    return;
  }
  std::shared_ptr<RPCService> rpc = rpc_.lock();
  if (!rpc) {
    FunctionRejectError(
        util::Wrap(util::NewError("the platform channel is closed"), "failed to call rpc"),
        pending->call, pending->resolver);
    return;
  }
  // The answer arrives on the thread that read it or on a worker of the service. It is
  // settled as a task of the script, so it comes after this send task in any case and a
  // busy script never holds up the platform connection. When the answer was read on an
  // I/O thread and the script has nothing queued, that thread settles it itself once the
  // read is done, lent out meanwhile (a stand-in serves its connections should the
  // script run long): no other thread is woken for it, nor for the script's next send.
  RPCListenerResultHere listener = [self = shared_from_this(), pending](
                                       std::optional<util::JsonValue> result,
                                       std::optional<RPCError> error,
                                       const RPCSettleHere& settle_here) mutable {
    std::shared_ptr<ScriptTaskQueue> tasks = self->tasks_;
    std::function<void(bool)> settle = [tasks, self = std::move(self), pending = std::move(pending),
                                        result = std::move(result),
                                        error = std::move(error)](bool here) mutable {
      // Settling and the script's next send, made as the promise settles, share one
      // hold of the engine. The task keeps the module context, and with it the isolate.
      const jsengine::IsolatePtr& isolate = self->isolate_;
      const ScriptTaskQueue::Hold hold = [&isolate](const std::function<void()>& work) {
        jsengine::WithIsolateHeld(isolate, work);
      };
      std::function<void()> task = [self = std::move(self), pending = std::move(pending),
                                    result = std::move(result), error = std::move(error)] {
        self->SettleForwardedCall(*pending, result, error);
      };
      if (!here || !tasks->RunHereIfIdle(task, hold)) tasks->Post(std::move(task));
    };
    if (!settle_here(std::move(settle))) settle(false);
  };
  if (util::Error err =
          rpc->SendRequestWithHook(extension_, pending->call, *params, std::move(listener))) {
    FunctionRejectError(util::Wrap(err, "failed to call rpc"), pending->call, pending->resolver);
  }
}

void ModuleContext::SettleForwardedCall(const PromiseCall& pending,
                                        const std::optional<util::JsonValue>& result,
                                        const std::optional<RPCError>& error) const {
  // Making the value, settling and releasing the resolver in one hold of the isolate.
  jsengine::WithIsolateHeld(isolate_, [&] {
    // An answer with both a result and an error is an error.
    if (error) {
      FunctionRejectAny(RPCErrorToJSON(*error), pending.call, pending.resolver);
    } else {
      static const util::JsonValue kNoResult;
      const util::JsonValue& value = result ? *result : kNoResult;
      if (util::Error err = utilv8::ResolveAny(pending.resolver, context_, value)) {
        FunctionRejectError(err, pending.call, pending.resolver);
      }
    }
    pending.resolver->Dispose();
  });
}

bool ModuleContext::ScriptGone() const {
  return (isolate_ && isolate_->Disposed()) || (context_ && context_->Disposed());
}

void ModuleContext::FunctionRejectError(const util::Error& err, std::string_view call,
                                        const jsengine::PromiseResolverPtr& resolver) const {
  // An answer that reaches a script after it has gone fails on its released handles, and
  // there is no one left to tell: it is dropped, as the gone script's queued calls are.
  if (ScriptGone()) return;
  const util::Error wrapped = ScriptError(err, call);
  if (logger_) logger_->Err(wrapped);
  RejectWith(jsengine::NewValueString(isolate_, wrapped.Message()),
             "failed to create reject string", call, resolver);
}

void ModuleContext::FunctionRejectAny(const util::JsonValue& value, std::string_view call,
                                      const jsengine::PromiseResolverPtr& resolver) const {
  RejectWith(utilv8::ConvertAnyToV8(context_, value), "failed to create reject value", call,
             resolver);
}

void ModuleContext::RejectWith(util::Result<jsengine::ValuePtr> reason,
                               std::string_view made_failure, std::string_view call,
                               const jsengine::PromiseResolverPtr& resolver) const {
  if (ScriptGone()) {
    if (reason.ok()) (*reason)->Dispose();
    return;
  }
  if (!reason.ok()) {
    LogErrJS(util::Wrap(reason.error(), std::string(made_failure)), call);
    return;
  }
  if (!resolver || !resolver->Reject(context_, *reason)) {
    LogErrJS(util::NewError("failed to reject"), call);
  }
  (*reason)->Dispose();
}

void ModuleContext::FunctionThrowError(const util::Error& err, std::string_view call,
                                       const jsengine::FunctionCallbackInfo& info) const {
  const util::Error wrapped = ScriptError(err, call);
  if (logger_) logger_->Err(wrapped);
  util::Result<jsengine::ValuePtr> thrown = info.Isolate()->ThrowError(wrapped.Message());
  if (!thrown.ok()) {
    LogErrJS(util::Wrap(thrown.error(), "failed to throw isolate error"), call);
    return;
  }
  (*thrown)->Dispose();
}

}  // namespace kuv
