#include "jsengine/function.h"

#include <utility>

#include "jsengine/context.h"
#include "jsengine/host_call.h"
#include "jsengine/host_function_record.h"
#include "jsengine/isolate.h"
#include "jsengine/v8_api.h"

namespace jsengine {

Function::Function(IsolatePtr iso, V8Cell* cell, V8CallbackPtr record, int64_t id)
    : Object(std::move(iso), cell), record_(record), id_(id) {}

Function::~Function() { Function::Dispose(); }

util::Result<ValuePtr> Function::Call(const ContextPtr& context, const ValuePtr& receiver,
                                      const std::vector<ValuePtr>& args) const {
  IsolateReadLock lock(Isolate());
  internal::HandleUse function(this, lock.ptr());
  internal::HandleUse ctx(context, lock.ptr());
  internal::HandleUse recv(receiver, lock.ptr());
  std::vector<std::unique_ptr<internal::HandleUse>> arg_uses;
  std::vector<V8ValuePtr> cells;
  arg_uses.reserve(args.size());
  cells.reserve(args.size());
  for (const ValuePtr& arg : args) {
    arg_uses.push_back(std::make_unique<internal::HandleUse>(arg, lock.ptr()));
    cells.push_back(arg_uses.back()->cell());
  }
  V8ValueOut out =
      v8_functionCall(lock.ptr(), ctx.cell(), function.cell(), recv.cell(),
                      static_cast<int>(cells.size()), cells.empty() ? nullptr : cells.data());
  if (util::Error err = internal::CheckOut(out, lock.ptr(), v8_valueDispose, "call function")) {
    return err;
  }
  return internal::CreateValue(Isolate(), out.ptr);
}

void Function::Dispose() {
  if (!Isolate()) return;
  IsolateReadLock lock(Isolate(), IsolateReadLock::OtherRuns::kIgnore);
  V8CallbackPtr record = nullptr;
  {
    std::lock_guard<std::mutex> guard(record_mu_);
    record = std::exchange(record_, nullptr);
  }
  // Cut before the cell goes: an operation still using the cell (a Call on another
  // thread) then finds the route cut when it ends and destroys it on its way out.
  internal::HostFunctionRecords* records = internal::CutHostFunctionRoute(
      lock.ptr(), static_cast<internal::HostFunctionRecord*>(record));
  const bool released = DisposeLocked(lock);
  // The record stays with the isolate; only the route to the host callback goes. Its
  // reclaim takes the engine's locker, as the release of the cell just did; when an
  // operation on this wrapper is still in flight (a Call on another thread, which may be
  // waiting for this very release) nothing here may wait for that locker.
  if (released && records != nullptr && records->HasCut()) {
    internal::ReclaimCutRoutes(lock.Enter(), records);
  }
}

util::Result<FunctionPtr> NewFunction(const IsolatePtr& iso, const ContextPtr& context,
                                      HostCallback callback) {
  IsolateReadLock lock(iso);
  internal::HandleUse ctx(context, lock.ptr());
  // The engine function's data points straight at this record, so a script call finds
  // its callback without a lookup.
  std::unique_ptr<internal::HostFunctionRecord> record =
      internal::NewHostFunctionRecord(iso, std::move(callback));
  V8FunctionOut out = v8_functionNew(lock.ptr(), ctx.cell(), record.get());
  if (util::Error err = internal::CheckOut(out, lock.ptr(), v8_valueDispose, "create function")) {
    return err;
  }
  const int64_t id = record->id;
  internal::HostFunctionRecord* kept = iso->host_functions_->Keep(std::move(record));
  // Without this, every function ever made would keep its record until the isolate is
  // disposed, and an extension enabled and disabled again and again would grow by them.
  internal::WatchHostFunction(lock.ptr(), out.ptr, kept);
  return internal::CreateFunction(iso, out.ptr, kept, id);
}

namespace internal {

FunctionPtr CreateFunction(IsolatePtr iso, V8Cell* cell, V8CallbackPtr record, int64_t id) {
  return std::make_shared<Function>(std::move(iso), cell, record, id);
}

}  // namespace internal
}  // namespace jsengine
