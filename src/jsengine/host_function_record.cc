#include "jsengine/host_function_record.h"

#include <exception>
#include <utility>

#include "jsengine/callback_registry.h"
#include "jsengine/engine_access.h"
#include "jsengine/isolate.h"
#include "jsengine/value.h"

namespace jsengine::internal {

namespace {

// Throws `text` into the calling script; the exception stays pending until we return.
void ThrowIntoScript(const FunctionCallbackInfo& info, const char* text) noexcept {
  try {
    util::Result<ValuePtr> thrown = info.Isolate()->ThrowError(text);
    if (thrown.ok()) (*thrown)->Dispose();
  } catch (...) {
    // Out of memory while reporting: the call yields undefined instead.
  }
}

struct ReclaimRequest {
  HostFunctionRecords* records;
  std::vector<HostFunctionRecords::Route> dead;
};

void TakeCutRoutesUnderLocker(void* arg) {
  auto& request = *static_cast<ReclaimRequest*>(arg);
  request.dead = request.records->TakeCutRoutes();
}

}  // namespace

HostFunctionRecord* HostFunctionRecords::Keep(std::unique_ptr<HostFunctionRecord> record) {
  record->owner = this;
  std::lock_guard<std::mutex> guard(mu_);
  kept_.push_back(std::move(record));
  return kept_.back().get();
}

std::vector<std::unique_ptr<HostFunctionRecord>> HostFunctionRecords::TakeAll() {
  std::vector<std::unique_ptr<HostFunctionRecord>> all;
  std::lock_guard<std::mutex> guard(mu_);
  all.swap(kept_);
  cut_.clear();
  has_cut_.store(false, std::memory_order_release);
  return all;
}

void HostFunctionRecords::AddCut(HostFunctionRecord* record) {
  std::lock_guard<std::mutex> guard(mu_);
  cut_.push_back(record);
  has_cut_.store(true, std::memory_order_release);
}

std::vector<HostFunctionRecords::Route> HostFunctionRecords::TakeCutRoutes() {
  std::vector<HostFunctionRecord*> cut;
  {
    std::lock_guard<std::mutex> guard(mu_);
    cut.swap(cut_);
    has_cut_.store(false, std::memory_order_release);
  }
  std::vector<Route> routes;
  routes.reserve(cut.size());
  for (HostFunctionRecord* record : cut) {
    routes.push_back(
        Route{std::exchange(record->callback, nullptr), std::exchange(record->iso, nullptr)});
  }
  return routes;
}

std::unique_ptr<HostFunctionRecord> NewHostFunctionRecord(IsolatePtr iso, HostCallback callback) {
  auto record = std::make_unique<HostFunctionRecord>();
  record->V8Callback::callback = HostFunctionDispatch;
  record->id = static_cast<int>(NewCallbackId());
  record->callback = std::move(callback);
  record->iso = std::move(iso);
  return record;
}

void HostFunctionDispatch(V8FunctionCallbackInfo info) {
  RunHostFunction(static_cast<HostFunctionRecord&>(*CallbackRecordOf(info.ptr)), info.ptr);
}

void CutHostFunctionDispatch(V8FunctionCallbackInfo) {}

void ReclaimCutRoutesAfterCall(HostFunctionRecords& records) noexcept {
  // Deeper, an outer host call may be running one of the cut functions.
  if (EngineCallDepth() != 1) return;
  // Destroying a route may dispose further host functions, which are cut in their turn.
  while (records.HasCut()) {
    std::vector<HostFunctionRecords::Route> dead = records.TakeCutRoutes();
  }
}

void ReportHostFunctionFailure(const FunctionCallbackInfo& call) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    ThrowIntoScript(call, e.what());
  } catch (...) {
    ThrowIntoScript(call, "host function failed");
  }
}

HostFunctionRecords* CutHostFunctionRoute(V8IsolatePtr isolate, HostFunctionRecord* record) {
  if (isolate == nullptr || record == nullptr) return nullptr;
  std::atomic_ref<V8FunctionCallback>(record->V8Callback::callback)
      .store(CutHostFunctionDispatch, std::memory_order_release);
  record->owner->AddCut(record);
  return record->owner;
}

void ReclaimCutRoutes(V8IsolatePtr isolate, HostFunctionRecords* records) {
  if (isolate == nullptr || records == nullptr || !records->HasCut()) return;
  if (EngineLockedByThisThread(isolate)) return;
  ReclaimRequest request{records, {}};
  WithEngineLocker(isolate, TakeCutRoutesUnderLocker, &request);
  // The routes go here, outside the locker: the callbacks' captures may reach other locks.
}

}  // namespace jsengine::internal
