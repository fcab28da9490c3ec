#include "jsengine/isolate.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "jsengine/host_call.h"
#include "jsengine/host_function_record.h"
#include "jsengine/isolate_registry.h"
#include "jsengine/v8_api.h"
#include "jsengine/value.h"

namespace jsengine {

namespace {

// How often a disposal repeats its stop request while calls are still in flight: a call
// that began before the isolate was closed may start a script after the last request.
constexpr std::chrono::milliseconds kDisposeStopInterval{10};

}  // namespace

Isolate::Isolate(V8IsolatePtr ptr, V8AllocatorPtr allocator) : ptr_(ptr), allocator_(allocator) {}

Isolate::~Isolate() { Dispose(); }

void Isolate::Dispose() {
  // The routes of live host functions hold this wrapper; freeing them below must not
  // destroy it while it is still being disposed (null when called by the destructor).
  const IsolatePtr keep_alive = weak_from_this().lock();
  std::vector<std::unique_ptr<internal::HostFunctionRecord>> records;
  {
    // New calls fail at once from here on (a platform event, a promise settlement), so
    // that none can start a script after the last stop request; the calls in flight are
    // stopped until they have all returned.
    mu_.close_to_new_readers();
    while (!mu_.try_lock_for(kDisposeStopInterval)) TerminateExecution();
    std::unique_lock<ReaderWriterLock> guard(mu_, std::adopt_lock);
    if (ptr_ == nullptr && allocator_ == nullptr) return;
    const V8IsolatePtr ptr = std::exchange(ptr_, nullptr);
    v8_isolateDispose(ptr, std::exchange(allocator_, nullptr));
    {
      std::lock_guard<std::mutex> records_guard(records_mu_);
      records.swap(records_);
    }
    // Last: the registry may hold the last other reference to this wrapper, and the
    // caller's reference keeps it alive until Dispose returns.
    DeleteIsolate(ptr);
  }
  records.clear();
}

bool Isolate::TerminateExecution() {
  // A disposer may be waiting for the very script this stops, so do not queue behind it.
  mu_.lock_shared_ignoring_waiting_writers();
  const bool stopped = v8_isolateTerminateExecution(ptr_);
  mu_.unlock_shared();
  return stopped;
}

util::Result<ValuePtr> Isolate::ThrowError(std::string_view message) {
  ReadLock lock(mu_);
  const std::string text = internal::CText(message);
  V8ValueOut out = v8_isolateThrowError(ptr_, text.c_str());
  if (util::Error err = internal::CheckOut(out, ptr_, v8_valueDispose, "throw error")) return err;
  return internal::CreateValue(shared_from_this(), out.ptr);
}

internal::HostFunctionRecord* Isolate::KeepCallbackRecord(
    std::unique_ptr<internal::HostFunctionRecord> record) {
  std::lock_guard<std::mutex> guard(records_mu_);
  records_.push_back(std::move(record));
  return records_.back().get();
}

util::Result<IsolatePtr> NewIsolate() {
  V8IsolateOut out = v8_isolateNew();
  if (out.ptr == nullptr || out.allocator == nullptr) {
    v8_isolateDispose(out.ptr, out.allocator);
    return util::NewError("v8: failed to create a new isolate");
  }
  return CreateIsolate(out.ptr, out.allocator);
}

IsolateReadLock::IsolateReadLock(Isolate& iso) : IsolateReadLock(&iso) {}

IsolateReadLock::IsolateReadLock(Isolate* iso) : iso_(iso) {
  if (iso_ == nullptr) return;
  // A disposal under way refuses new calls: they see the isolate as already gone.
  if (!iso_->mu_.lock_shared_unless_closed()) {
    iso_ = nullptr;
    return;
  }
  ptr_ = iso_->ptr_;
}

IsolateReadLock::~IsolateReadLock() {
  if (iso_ != nullptr) iso_->mu_.unlock_shared();
}

}  // namespace jsengine
