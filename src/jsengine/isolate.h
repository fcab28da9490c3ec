// One engine instance in which scripts run. Every operation on the isolate, or on
// anything made in it, holds the isolate's lock for reading; only Dispose writes, so it
// waits for the operations in flight and those that come later find the null isolate.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "jsengine/fwd.h"
#include "jsengine/reader_writer_lock.h"
#include "jsengine/v8_types.h"
#include "util/error.h"

namespace jsengine {

namespace internal {
struct HostFunctionRecord;
}  // namespace internal

class Isolate : public std::enable_shared_from_this<Isolate> {
 public:
  Isolate(V8IsolatePtr ptr, V8AllocatorPtr allocator);
  ~Isolate();
  Isolate(const Isolate&) = delete;
  Isolate& operator=(const Isolate&) = delete;

  // Disposes the engine isolate. New calls into it fail at once from the start, as on
  // a disposed isolate; the scripts of calls in flight are stopped, as often as needed,
  // until every one has returned. Must not be called from a script of this isolate (a
  // host callback), which would wait for its own call. Values, contexts and scripts of
  // the isolate are disposed first; wrappers released later free their own cells.
  void Dispose();
  // Stops the script running in the isolate, from any thread; false once disposed.
  bool TerminateExecution();
  // Only inside a host callback: makes the script's call of the host function throw an
  // Error with `message` once the callback returns. The result is undefined.
  util::Result<ValuePtr> ThrowError(std::string_view message);

 private:
  friend class IsolateReadLock;
  friend util::Result<std::shared_ptr<jsengine::Function>> NewFunction(const IsolatePtr&,
                                                                       const ContextPtr&,
                                                                       HostCallback);

  // Keeps a host function's callback record until the isolate is disposed: a script may
  // call the engine function after the host let its Function go.
  internal::HostFunctionRecord* KeepCallbackRecord(
      std::unique_ptr<internal::HostFunctionRecord> record);

  ReaderWriterLock mu_;
  V8IsolatePtr ptr_;
  V8AllocatorPtr allocator_;
  std::mutex records_mu_;
  std::vector<std::unique_ptr<internal::HostFunctionRecord>> records_;
};

// Makes an isolate and registers it until its Dispose.
util::Result<IsolatePtr> NewIsolate();

// Holds an isolate's lock for reading (nothing for a missing isolate) and gives its
// engine pointer, null once disposed.
class IsolateReadLock {
 public:
  explicit IsolateReadLock(Isolate& iso);
  explicit IsolateReadLock(const IsolatePtr& iso) : IsolateReadLock(iso.get()) {}
  explicit IsolateReadLock(Isolate* iso);
  ~IsolateReadLock();
  IsolateReadLock(const IsolateReadLock&) = delete;
  IsolateReadLock& operator=(const IsolateReadLock&) = delete;

  V8IsolatePtr ptr() const { return ptr_; }

 private:
  Isolate* iso_;
  V8IsolatePtr ptr_ = nullptr;
};

}  // namespace jsengine
