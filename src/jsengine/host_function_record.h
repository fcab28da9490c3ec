// What the engine data of a host function made by NewFunction points at: the engine
// interface's record, followed by the route to the host callback. The record stays with
// the isolate for as long as a script may call the engine function: until the engine's
// garbage collector has freed the function, or else until the isolate is disposed. The
// route (callback and isolate) is cut when the host disposes its Function and is
// destroyed once no call of it can be in flight any more.
//
// A script call reads the record and writes nothing to it: whether a call may be in
// flight is known from whether this thread holds the engine's locker, which every call
// holds, and from this thread's depth of engine-interface calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "jsengine/function_callback_info.h"
#include "jsengine/fwd.h"
#include "jsengine/v8_types.h"

namespace jsengine::internal {

class HostFunctionRecords;

// The record's entry point is HostFunctionDispatch until the route is cut, which swaps
// in an entry point that does nothing; the trampoline reads it on every call.
struct HostFunctionRecord : V8Callback {
  HostFunctionRecord();
  ~HostFunctionRecord();
  HostFunctionRecord(const HostFunctionRecord&) = delete;
  HostFunctionRecord& operator=(const HostFunctionRecord&) = delete;

  // Emptied only under the engine's locker when no call can be in flight.
  HostCallback callback;
  // Owned here so that the call information can lend it without a reference count.
  IsolatePtr iso;
  // The isolate's collection that keeps this record; set when it is kept.
  HostFunctionRecords* owner = nullptr;
  // The record's place in its owner's list; under the owner's mutex.
  size_t slot = 0;
  // Tells the owner when the engine has freed the function. Null when none could be
  // made: the record then stays until the isolate is disposed.
  V8FunctionWatchPtr watch = nullptr;
};

// The records of one isolate's host functions, kept while their engine functions live,
// the routes cut while a call may still have been running them, and the records whose
// functions the engine has freed.
class HostFunctionRecords {
 public:
  HostFunctionRecord* Keep(std::unique_ptr<HostFunctionRecord> record);
  // Every record, for the isolate's disposal; nothing is kept afterwards.
  std::vector<std::unique_ptr<HostFunctionRecord>> TakeAll();

  // Marks `record`'s route for destruction once no call can be running it.
  void AddCut(HostFunctionRecord* record);
  // Marks `record` for freeing: the engine has freed its function, so no script can
  // call it any more. Inside the engine's garbage collection: takes only the leaf mutex.
  void AddCollected(HostFunctionRecord* record);
  // Whether routes or records wait for Reclaim.
  bool HasCut() const { return has_cut_.load(std::memory_order_acquire); }

  struct Route {
    HostCallback callback;
    IsolatePtr iso;
  };
  // What Reclaim gives back, for the caller to destroy: the routes go first, then the
  // records, which by then hold nothing of a route.
  struct Reclaimed {
    std::vector<std::unique_ptr<HostFunctionRecord>> records;
    std::vector<Route> routes;
  };
  // Empties the routes of the cut records and gives up the records of freed functions.
  // The caller holds the engine's locker and no host call is in flight on the isolate.
  Reclaimed Reclaim();

 private:
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;  // a leaf: held for one list operation, never across a call out
  std::vector<std::unique_ptr<HostFunctionRecord>> kept_;
  std::vector<HostFunctionRecord*> cut_;
  std::vector<HostFunctionRecord*> collected_;
  std::atomic<bool> has_cut_{false};
};

// A record for `callback` under a new callback id, routed through HostFunctionDispatch.
std::unique_ptr<HostFunctionRecord> NewHostFunctionRecord(IsolatePtr iso, HostCallback callback);

// The entry point every host function's record names. The trampoline recognises it and
// runs RunHostFunction in its place, sparing a call level on every script call.
void HostFunctionDispatch(V8FunctionCallbackInfo info);

// The entry point of a cut record: the script's call yields undefined.
void CutHostFunctionDispatch(V8FunctionCallbackInfo info);

// The record's entry point; written once when the route is cut, from any thread.
inline V8FunctionCallback EntryPointOf(V8Callback& record) {
  return std::atomic_ref<V8FunctionCallback>(record.callback).load(std::memory_order_acquire);
}

// At the end of a host call, when routes were cut or records freed: destroys them if
// this was the outermost host call on this thread. The caller holds the engine's locker.
void ReclaimCutRoutesAfterCall(HostFunctionRecords& records) noexcept;

// A C++ exception that a callback let escape becomes a script Error with its text. Only
// inside a catch handler.
void ReportHostFunctionFailure(const FunctionCallbackInfo& call) noexcept;

// Runs the host callback of `record` for the script call `frame` on this thread, under
// the engine's locker the call holds.
inline void RunHostFunction(HostFunctionRecord& record, V8FunctionCallbackInfoPtr frame) noexcept {
  if (!record.callback) return;
  FunctionCallbackInfo call(record.iso, frame);
  try {
    record.callback(call);
  } catch (...) {
    ReportHostFunctionFailure(call);
  }
  if (record.owner->HasCut()) ReclaimCutRoutesAfterCall(*record.owner);
}

// Later script calls of the function return undefined without running the callback;
// the callback and the isolate reference are left for ReclaimCutRoutes, a script call
// that ends later, or the isolate's disposal. The record itself goes once the engine has
// freed the function. `isolate` is the engine isolate under the
// caller's read lock; null once it was disposed, when the record is gone with it and
// nothing is touched. Returns the isolate's records, null when nothing was cut.
HostFunctionRecords* CutHostFunctionRoute(V8IsolatePtr isolate, HostFunctionRecord* record);

// Starts watching the engine function `function` made for `record`, so that the record
// is freed once the engine has freed the function. The caller holds the isolate's lock
// for reading; `isolate` is its engine pointer.
void WatchHostFunction(V8IsolatePtr isolate, V8FunctionPtr function, HostFunctionRecord* record);

// Destroys the cut routes of `records` now when no call can be running them: this thread
// does not hold the engine's locker, which this then takes. Otherwise this thread runs
// script, maybe one of those very functions, and its outermost host call destroys them
// on its way out. Records of freed functions go with them. Nothing for a null isolate or
// null records.
void ReclaimCutRoutes(V8IsolatePtr isolate, HostFunctionRecords* records);

// Host function records not yet freed, over all isolates: what live functions hold, or
// what leaked.
std::size_t LiveHostFunctionRecordCount();

}  // namespace jsengine::internal
