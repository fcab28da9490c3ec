#include "jsengine/host_function_record.h"

#include <exception>
#include <utility>

#include "jsengine/callback_registry.h"
#include "jsengine/engine_access.h"
#include "jsengine/function_callback_info.h"
#include "jsengine/isolate.h"
#include "jsengine/value.h"

namespace jsengine::internal {

namespace {

// What a cut route leaves to destroy, outside the engine's locker where possible: the
// callback's captures may reach other locks.
struct Route {
  HostCallback callback;
  IsolatePtr iso;
};

// Leaves the record's route empty, so a second take finds nothing.
Route TakeRoute(HostFunctionRecord& record) {
  return Route{std::exchange(record.callback, nullptr), std::exchange(record.iso, nullptr)};
}

// Throws `text` into the calling script; the exception stays pending until we return.
void ThrowIntoScript(const FunctionCallbackInfo& info, const char* text) noexcept {
  try {
    util::Result<ValuePtr> thrown = info.Isolate()->ThrowError(text);
    if (thrown.ok()) (*thrown)->Dispose();
  } catch (...) {
    // Out of memory while reporting: the call yields undefined instead.
  }
}

// Counts one call in flight; the last call out of a cut route destroys it.
class InFlight {
 public:
  explicit InFlight(HostFunctionRecord& record) : record_(record) { ++record_.calls_in_flight; }
  ~InFlight() {
    if (--record_.calls_in_flight == 0 && record_.cut.load(std::memory_order_acquire)) {
      Route dead = TakeRoute(record_);
    }
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  HostFunctionRecord& record_;
};

struct CutRequest {
  HostFunctionRecord* record;
  Route dead;
};

void CutUnderLocker(void* arg) {
  auto& request = *static_cast<CutRequest*>(arg);
  HostFunctionRecord& record = *request.record;
  if (record.calls_in_flight == 0) request.dead = TakeRoute(record);
}

}  // namespace

std::unique_ptr<HostFunctionRecord> NewHostFunctionRecord(IsolatePtr iso, HostCallback callback) {
  auto record = std::make_unique<HostFunctionRecord>();
  record->V8Callback::callback = HostFunctionDispatch;
  record->id = static_cast<int>(NewCallbackId());
  record->callback = std::move(callback);
  record->iso = std::move(iso);
  return record;
}

void HostFunctionDispatch(V8FunctionCallbackInfo info) {
  auto& record = static_cast<HostFunctionRecord&>(*CallbackRecordOf(info.ptr));
  if (record.cut.load(std::memory_order_acquire) || !record.callback) return;
  InFlight in_flight(record);
  FunctionCallbackInfo call(record.iso, info.ptr, record.id, FunctionCallbackInfo::Borrowed{});
  try {
    record.callback(call);
  } catch (const std::exception& e) {
    ThrowIntoScript(call, e.what());
  } catch (...) {
    ThrowIntoScript(call, "host function failed");
  }
}

void CutHostFunctionRoute(V8IsolatePtr isolate, HostFunctionRecord* record, bool reclaim) {
  if (isolate == nullptr || record == nullptr) return;
  record->cut.store(true, std::memory_order_release);
  if (!reclaim) return;
  CutRequest request{record, {}};
  WithEngineLocker(isolate, CutUnderLocker, &request);
}

}  // namespace jsengine::internal
