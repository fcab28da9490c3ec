#include "jsengine/host_function_record.h"

#include <exception>
#include <utility>

#include "jsengine/callback_registry.h"
#include "jsengine/engine_access.h"
#include "jsengine/isolate.h"
#include "jsengine/v8_api.h"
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
  HostFunctionRecords::Reclaimed dead;
};

void ReclaimUnderLocker(void* arg) {
  auto& request = *static_cast<ReclaimRequest*>(arg);
  request.dead = request.records->Reclaim();
}

std::atomic<std::size_t> g_live_records{0};

void OnHostFunctionCollected(void* arg) {
  auto* record = static_cast<HostFunctionRecord*>(arg);
  record->owner->AddCollected(record);
}

}  // namespace

HostFunctionRecord::HostFunctionRecord() : V8Callback{} {
  g_live_records.fetch_add(1, std::memory_order_relaxed);
}

HostFunctionRecord::~HostFunctionRecord() {
  v8_functionWatchFree(watch);
  g_live_records.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t LiveHostFunctionRecordCount() { return g_live_records.load(std::memory_order_relaxed); }

HostFunctionRecord* HostFunctionRecords::Keep(std::unique_ptr<HostFunctionRecord> record) {
  record->owner = this;
  std::lock_guard<std::mutex> guard(mu_);
  record->slot = kept_.size();
  kept_.push_back(std::move(record));
  return kept_.back().get();
}

std::vector<std::unique_ptr<HostFunctionRecord>> HostFunctionRecords::TakeAll() {
  std::vector<std::unique_ptr<HostFunctionRecord>> all;
  std::lock_guard<std::mutex> guard(mu_);
  all.swap(kept_);
  cut_.clear();
  collected_.clear();
  has_cut_.store(false, std::memory_order_release);
  return all;
}

void HostFunctionRecords::AddCut(HostFunctionRecord* record) {
  std::lock_guard<std::mutex> guard(mu_);
  cut_.push_back(record);
  has_cut_.store(true, std::memory_order_release);
}

void HostFunctionRecords::AddCollected(HostFunctionRecord* record) {
  std::lock_guard<std::mutex> guard(mu_);
  collected_.push_back(record);
  has_cut_.store(true, std::memory_order_release);
}

HostFunctionRecords::Reclaimed HostFunctionRecords::Reclaim() {
  std::vector<HostFunctionRecord*> cut;
  Reclaimed dead;
  {
    std::lock_guard<std::mutex> guard(mu_);
    cut.swap(cut_);
    dead.records.reserve(collected_.size());
    // A freed function's record leaves the list at once, by swapping the last one into
    // its place. Its route, if not yet taken, is in `cut`: a Function releases its
    // engine handle only after cutting the route, and the engine frees the function
    // only after that.
    for (HostFunctionRecord* record : collected_) {
      HostFunctionRecord* const last = kept_.back().get();
      last->slot = record->slot;
      std::swap(kept_[record->slot], kept_.back());
      dead.records.push_back(std::move(kept_.back()));
      kept_.pop_back();
    }
    collected_.clear();
    has_cut_.store(false, std::memory_order_release);
  }
  dead.routes.reserve(cut.size());
  for (HostFunctionRecord* record : cut) {
    dead.routes.push_back(
        Route{std::exchange(record->callback, nullptr), std::exchange(record->iso, nullptr)});
  }
  return dead;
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
    HostFunctionRecords::Reclaimed dead = records.Reclaim();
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

void WatchHostFunction(V8IsolatePtr isolate, V8FunctionPtr function, HostFunctionRecord* record) {
  record->watch = v8_functionWatchNew(isolate, function, OnHostFunctionCollected, record);
}

void ReclaimCutRoutes(V8IsolatePtr isolate, HostFunctionRecords* records) {
  if (isolate == nullptr || records == nullptr || !records->HasCut()) return;
  if (EngineLockedByThisThread(isolate)) return;
  ReclaimRequest request{records, {}};
  WithEngineLocker(isolate, ReclaimUnderLocker, &request);
  // The routes go here, outside the locker: the callbacks' captures may reach other locks.
}

}  // namespace jsengine::internal
