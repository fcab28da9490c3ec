// One event of the script API as a script sees it ("kuv.tabs.onCreated"): an object with
// addListener, removeListener and hasListener, and the script functions listening to
// it. The platform fires it through a request for "<event>.dispatch"; the system fires
// it through Dispatch or DispatchAny, which also send the platform a notice under that
// name.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jsengine/fwd.h"
#include "kuv/rpc/rpc_service.h"
#include "kuv/script/module_context.h"
#include "util/error.h"
#include "util/json.h"

namespace kuv {

class EventHandler : public std::enable_shared_from_this<EventHandler> {
 public:
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;

  // The event's full name, "kuv.tabs.onCreated".
  const std::string& method() const { return method_; }
  // The platform's request and notice name, "kuv.tabs.onCreated.dispatch".
  std::string DispatchMethod() const { return method_ + ".dispatch"; }
  // The object the script sees; null once disposed or when it could not be made.
  const jsengine::ObjectPtr& object() const { return object_; }

  // Calls every listener with `args`, the global object as `this`. A failing listener
  // does not keep the others from being called; the failures come back joined.
  util::Error Invoke(const std::vector<jsengine::ValuePtr>& args);
  // The platform's dispatch request: its parameters, as they arrived, become the
  // listeners' arguments. Never a result; a listener's failure is the error.
  util::Result<std::optional<util::JsonValue>> InvokeJSON(
      const std::vector<util::JsonValue>& params);
  // What InvokeJSON answers for an event whose handler was never made, so that no script
  // listens to it: the parameters are still read in the script's context, and a failure
  // to read them is the error.
  static util::Result<std::optional<util::JsonValue>> InvokeJSONWithoutListeners(
      const ModuleContext& context, const std::vector<util::JsonValue>& params);
  // A request handler for the dispatch name that reaches this handler while it lives,
  // for ModuleContext::RegisterRPCOnScript.
  std::function<RPCAnswer(const RPCRequest&)> DispatchListener();

  // Fires the event with no arguments: the listeners first, then the notice. Failures
  // are logged, not returned. Should its listeners not return (a run left behind at a
  // stop), SendPendingNotice may send the notice meanwhile; this one then sends none when
  // it returns at last, so that the platform hears the event once.
  void Dispatch();
  // Sends the notice of a Dispatch whose listeners are still running, unless it has
  // gone already.
  void SendPendingNotice();
  // Fires the event with `values`: the notice first, then the listeners. Failures are
  // logged, not returned.
  void DispatchAny(const std::vector<util::JsonValue>& values);
  // DispatchAny without the notice, for a further script of an extension whose first
  // script has told the platform already.
  void DispatchAnyToListeners(const std::vector<util::JsonValue>& values);

  // Releases the listeners, the event object and its functions. It neither removes the
  // object from its holder nor unregisters the dispatch name.
  void Dispose();

 private:
  friend util::Result<std::shared_ptr<EventHandler>> NewModuleHandler(
      std::shared_ptr<ModuleContext> context, const std::string& method);

  EventHandler(std::shared_ptr<ModuleContext> context, std::string method);

  // The script-facing calls.
  void OnAddListener(jsengine::FunctionCallbackInfo& info);
  void OnRemoveListener(jsengine::FunctionCallbackInfo& info);
  void OnHasListener(jsengine::FunctionCallbackInfo& info);

  // The listeners at this moment: a dispatch calls exactly these, whatever its
  // listeners add or remove meanwhile.
  std::vector<jsengine::FunctionPtr> Snapshot() const;
  // Calls the listeners with `values`; the failures join `failures`.
  void InvokeAny(const std::vector<util::JsonValue>& values, std::vector<util::Error>& failures);
  // Logs the failures of a dispatch.
  void ReportDispatch(const std::vector<util::Error>& failures) const;
  // Tells the platform of the event, with `values` behind the extension id.
  util::Error SendNotice(const std::vector<util::JsonValue>& values = {}) const;

  const std::shared_ptr<ModuleContext> context_;
  const std::string method_;
  jsengine::ObjectPtr object_;
  jsengine::FunctionPtr add_listener_;
  jsengine::FunctionPtr remove_listener_;
  jsengine::FunctionPtr has_listener_;

  // Guards listeners_ and pending_notice_ only; no engine call is made while it is held.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  mutable std::mutex mu_;
  // One handle per addListener call, in the order of the calls. A removed entry's
  // handle is released by its last user, so a dispatch that holds it still calls it.
  std::vector<jsengine::FunctionPtr> listeners_;
  // The notice of the Dispatch whose listeners run now: whoever sets it first sends it.
  std::shared_ptr<std::atomic<bool>> pending_notice_;
};

// Makes the event object with its three functions for the event `method`; fails with
// "failed to create v8 resources: " and every failure, releasing what was made.
util::Result<std::shared_ptr<EventHandler>> NewModuleHandler(std::shared_ptr<ModuleContext> context,
                                                             const std::string& method);

}  // namespace kuv
