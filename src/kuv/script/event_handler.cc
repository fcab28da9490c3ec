/*
 * Backs the three functions a script calls on an event object with a mutex-guarded list of
 * function handles, and fires that list for the platform or the system. Script calls come in
 * through callbacks that hold the handler weakly, pass the argument checks here, and only then
 * touch the list. Every firing path ends in Invoke, which copies the list under the lock and calls
 * the copy without it. JSON parameters are turned into script values first and released after the
 * calls. The paths that also tell the platform do so through SendNotice, and their failures are
 * joined into one log line.
 */
#include "kuv/script/event_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "jsengine/convert/param_conversion.h"
#include "jsengine/function.h"
#include "jsengine/function_callback_info.h"
#include "jsengine/object.h"
#include "jsengine/value.h"

namespace kuv {

namespace {

// The one listener function every script-facing call takes, as a handle of its own.
util::Result<jsengine::FunctionPtr> GetListener(const std::vector<jsengine::ValuePtr>& args) {
  // The count is checked before the first element is read, so an empty call never indexes into
  // `args`.
  if (args.empty()) return util::NewError("missing listener");
  if (args.size() > 1) return util::NewError("too many arguments");
  if (!args[0]->IsFunction()) return util::NewError("listener is not a function");
  util::Result<jsengine::FunctionPtr> listener = args[0]->CastToFunction();
  if (!listener.ok()) return util::Wrap(listener.error(), "failed to cast listener to function");
  return listener;
}

// The added prefix reaches the script inside the thrown text: `addListener()` without an argument
// reports "failed to get listener: missing listener" behind the call's name.
util::Result<jsengine::FunctionPtr> GetListenerArgument(
    const std::vector<jsengine::ValuePtr>& args) {
  util::Result<jsengine::FunctionPtr> listener = GetListener(args);
  if (!listener.ok()) return util::Wrap(listener.error(), "failed to get listener");
  return listener;
}

// The first entry that is the argument in the script's sense (===), or null.
jsengine::FunctionPtr FindListener(const std::vector<jsengine::FunctionPtr>& listeners,
                                   const jsengine::FunctionPtr& wanted) {
  // Returns the list's own handle, not `wanted`: both name the same script function but are
  // separate handles, and OnRemoveListener needs the stored one to find its entry again.
  for (const jsengine::FunctionPtr& listener : listeners) {
    if (listener->StrictEquals(wanted)) return listener;
  }
  return nullptr;
}

}  // namespace

util::Result<std::shared_ptr<EventHandler>> NewModuleHandler(std::shared_ptr<ModuleContext> context,
                                                             const std::string& method) {
  // The constructor is private, so std::make_shared cannot reach it. The shared_ptr must exist
  // before the callbacks are made, since they take a weak reference from it.
  std::shared_ptr<EventHandler> handler(new EventHandler(std::move(context), method));
  const ModuleContext& ctx = *handler->context_;
  std::vector<util::Error> errors;
  handler->object_ = ctx.NewObject(errors);
  // Weak: the script may call these after the handler is gone; they then do nothing.
  const std::weak_ptr<EventHandler> weak = handler;
  // Turns a member function into a host callback. Locking the weak reference also keeps the
  // handler alive until the call returns, which is why the handlers below may capture plain
  // `this`.
  const auto route = [weak](void (EventHandler::*member)(jsengine::FunctionCallbackInfo&)) {
    return [weak, member](jsengine::FunctionCallbackInfo& info) {
      if (std::shared_ptr<EventHandler> self = weak.lock()) ((*self).*member)(info);
    };
  };
  // All three functions are attempted even when the object or an earlier function failed, so the
  // joined error names every failure. NewFunction skips the property when the holder is null.
  handler->add_listener_ =
      ctx.NewFunction("addListener", errors, handler->object_, route(&EventHandler::OnAddListener));
  handler->remove_listener_ = ctx.NewFunction("removeListener", errors, handler->object_,
                                              route(&EventHandler::OnRemoveListener));
  handler->has_listener_ =
      ctx.NewFunction("hasListener", errors, handler->object_, route(&EventHandler::OnHasListener));
  if (!errors.empty()) {
    // Some members may still be null here; the release helpers skip those.
    handler->Dispose();
    return util::Wrap(util::JoinErrors(errors), "failed to create v8 resources");
  }
  return handler;
}

EventHandler::EventHandler(std::shared_ptr<ModuleContext> context, std::string method)
    : context_(std::move(context)), method_(std::move(method)) {}

void EventHandler::OnAddListener(jsengine::FunctionCallbackInfo& info) {
  context_->FunctionReturnUndefined(
      method_ + ".addListener", info, [this](const std::vector<jsengine::ValuePtr>& args) {
        util::Result<jsengine::FunctionPtr> listener = GetListenerArgument(args);
        if (!listener.ok()) return listener.error();
        // Taken only after the argument has been checked and cast, because those steps call the
        // engine.
        std::lock_guard lock(mu_);
        // Duplicates are kept: a function added twice has two entries, is called twice per
        // dispatch, and needs two removeListener calls to go.
        listeners_.push_back(std::move(*listener));
        return util::Error();
      });
}

void EventHandler::OnRemoveListener(jsengine::FunctionCallbackInfo& info) {
  context_->FunctionReturnUndefined(
      method_ + ".removeListener", info, [this](const std::vector<jsengine::ValuePtr>& args) {
        util::Result<jsengine::FunctionPtr> listener = GetListenerArgument(args);
        if (!listener.ok()) return listener.error();
        // Compared outside the lock (each comparison is an engine call), then removed by
        // handle: the entry stays the first match, since only scripts of this isolate,
        // one at a time, add entries.
        const jsengine::FunctionPtr match = FindListener(Snapshot(), *listener);
        (*listener)->Dispose();
        // Removing a function that was never added is no error; the script's call simply succeeds.
        if (match) {
          std::lock_guard lock(mu_);
          auto it = std::find(listeners_.begin(), listeners_.end(), match);
          // The entry can be missing by now, since Dispose may have emptied the list after the
          // snapshot was taken.
          if (it != listeners_.end()) listeners_.erase(it);
        }
        return util::Error();
      });
}

void EventHandler::OnHasListener(jsengine::FunctionCallbackInfo& info) {
  context_->FunctionReturn(
      method_ + ".hasListener", info,
      [this](const std::vector<jsengine::ValuePtr>& args) -> util::Result<util::JsonValue> {
        util::Result<jsengine::FunctionPtr> listener = GetListenerArgument(args);
        if (!listener.ok()) return listener.error();
        const bool found = FindListener(Snapshot(), *listener) != nullptr;
        (*listener)->Dispose();
        return util::JsonValue(found);
      });
}

// Copies handles, not functions; the copy keeps each handle alive for its user after the list has
// dropped it.
std::vector<jsengine::FunctionPtr> EventHandler::Snapshot() const {
  std::lock_guard lock(mu_);
  return listeners_;
}

util::Error EventHandler::Invoke(const std::vector<jsengine::ValuePtr>& args) {
  std::vector<util::Error> failures;
  for (const jsengine::FunctionPtr& listener : Snapshot()) {
    // No lock is held here: a listener may itself call addListener or removeListener, which lock
    // mu_, and a std::mutex cannot be locked twice by one thread.
    util::Result<jsengine::ValuePtr> returned =
        listener->Call(context_->context(), context_->global(), args);
    if (returned.ok()) {
      (*returned)->Dispose();
    } else {
      failures.push_back(returned.error());
    }
  }
  return util::JoinErrors(failures);
}

namespace {

// The platform's parameters, as they arrived, as script values of the script's context.
util::Result<std::vector<jsengine::ValuePtr>> DispatchArguments(
    const ModuleContext& context, const std::vector<util::JsonValue>& params) {
  std::vector<jsengine::ValuePtr> args;
  args.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    // The lambda gives encoding and value creation one common exit, so either failure gets the
    // same text with the zero-based index: a bad third parameter reads "failed to convert
    // parameter 2 to json".
    util::Result<jsengine::ValuePtr> arg = [&]() -> util::Result<jsengine::ValuePtr> {
      util::Result<std::string> text = util::EncodeJSON(params[i]);
      if (!text.ok()) return text.error();
      return jsengine::NewValueJSON(context.isolate(), context.context(), *text);
    }();
    if (!arg.ok()) {
      // Values made before the failing one have no other owner yet; a failure at index 2 releases
      // those of 0 and 1.
      for (const jsengine::ValuePtr& made : args) made->Dispose();
      return util::Wrapf(arg.error(), "failed to convert parameter {} to json", i);
    }
    args.push_back(std::move(*arg));
  }
  return args;
}

}  // namespace

util::Result<std::optional<util::JsonValue>> EventHandler::InvokeJSON(
    const std::vector<util::JsonValue>& params) {
  util::Result<std::vector<jsengine::ValuePtr>> args = DispatchArguments(*context_, params);
  if (!args.ok()) return args.error();
  util::Error err = Invoke(*args);
  // Released before the error is looked at, so that both outcomes pass through it.
  for (const jsengine::ValuePtr& arg : *args) arg->Dispose();
  if (err) return err;
  return std::optional<util::JsonValue>();
}

util::Result<std::optional<util::JsonValue>> EventHandler::InvokeJSONWithoutListeners(
    const ModuleContext& context, const std::vector<util::JsonValue>& params) {
  util::Result<std::vector<jsengine::ValuePtr>> args = DispatchArguments(context, params);
  if (!args.ok()) return args.error();
  // The values are made only to find out whether they can be; no one receives them.
  for (const jsengine::ValuePtr& arg : *args) arg->Dispose();
  return std::optional<util::JsonValue>();
}

std::function<RPCAnswer(const RPCRequest&)> EventHandler::DispatchListener() {
  return [weak = weak_from_this()](const RPCRequest& request) -> RPCAnswer {
    std::shared_ptr<EventHandler> self = weak.lock();
    // Once the handler is gone the request is still answered, with the same empty result as a
    // successful dispatch.
    if (!self) return std::optional<util::JsonValue>();
    return self->InvokeJSON(request.params);
  };
}

void EventHandler::Dispatch() {
  // The flag is shared between this call and SendPendingNotice and belongs to this one dispatch.
  // It starts false, meaning not sent.
  const auto notice = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    pending_notice_ = notice;
  }
  std::vector<util::Error> failures;
  failures.push_back(Invoke({}));
  {
    std::lock_guard lock(mu_);
    // Another Dispatch may have stored its own flag while the listeners ran; clearing that one
    // would hide its notice from SendPendingNotice.
    if (pending_notice_ == notice) pending_notice_.reset();
  }
  // exchange sets the flag and returns its old value in one step, so only one side sees false and
  // sends. If SendPendingNotice came first, this reads true and skips the notice.
  if (!notice->exchange(true)) failures.push_back(SendNotice());
  ReportDispatch(failures);
}

void EventHandler::SendPendingNotice() {
  std::shared_ptr<std::atomic<bool>> notice;
  {
    std::lock_guard lock(mu_);
    // Moving the flag out leaves null behind, so a second call finds nothing to send. The sending
    // itself happens after the lock is released.
    notice = std::move(pending_notice_);
  }
  if (!notice || notice->exchange(true)) return;
  ReportDispatch({SendNotice()});
}

util::Error EventHandler::SendNotice(const std::vector<util::JsonValue>& values) const {
  const std::shared_ptr<RPCService> rpc = context_->rpc();
  // Without a channel there is no one to tell, and that counts as success.
  if (!rpc) return {};
  return rpc->SendRequest(context_->extension_id(), DispatchMethod(), values);
}

void EventHandler::DispatchAny(const std::vector<util::JsonValue>& values) {
  // A failed notice is only recorded; the listeners are still called.
  std::vector<util::Error> failures = {SendNotice(values)};
  InvokeAny(values, failures);
  ReportDispatch(failures);
}

void EventHandler::DispatchAnyToListeners(const std::vector<util::JsonValue>& values) {
  std::vector<util::Error> failures;
  InvokeAny(values, failures);
  ReportDispatch(failures);
}

void EventHandler::InvokeAny(const std::vector<util::JsonValue>& values,
                             std::vector<util::Error>& failures) {
  util::Result<std::vector<jsengine::ValuePtr>> args =
      utilv8::ConvertAnyParamsToV8(context_->context(), values);
  if (args.ok()) {
    failures.push_back(Invoke(*args));
    for (const jsengine::ValuePtr& arg : *args) arg->Dispose();
  } else {
    // When the values cannot be converted, no listener is called and the conversion error is what
    // gets logged.
    failures.push_back(args.error());
  }
}

void EventHandler::ReportDispatch(const std::vector<util::Error>& failures) const {
  // Callers also add results that hold no error, so the joined error decides whether anything is
  // logged.
  if (util::Error err = util::JoinErrors(failures)) {
    context_->LogErrJS(util::Wrap(err, "failed to dispatch event"), DispatchMethod());
  }
}

void EventHandler::Dispose() {
  std::vector<jsengine::FunctionPtr> listeners;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock and let go after it, because releasing a script function can call
    // into the engine.
    listeners.swap(listeners_);
  }
  // Released by their last user: a dispatch running on another thread still holds its
  // own references and calls them.
  listeners.clear();
  ModuleContext::DisposeObject(object_);
  ModuleContext::DisposeFunction(add_listener_);
  ModuleContext::DisposeFunction(remove_listener_);
  ModuleContext::DisposeFunction(has_listener_);
}

}  // namespace kuv
