#include "jsengine/function_callback_info.h"

#include <fmt/format.h>

#include <utility>

#include "jsengine/engine_access.h"
#include "jsengine/host_call.h"
#include "jsengine/isolate.h"
#include "jsengine/object.h"
#include "jsengine/v8_api.h"
#include "jsengine/value.h"

namespace jsengine {

namespace {

// An argument whose cell is made on first use, from the call information, which is valid
// only while the call runs; it can be made only on the call's thread, which holds the
// engine's locker.
class CallArgument final : public Value {
 public:
  CallArgument(IsolatePtr iso, V8FunctionCallbackInfoPtr info, int index)
      : Value(std::move(iso), nullptr), info_(info), index_(index) {}

 private:
  V8Cell* MakeCell(V8IsolatePtr isolate) const override {
    if (!internal::EngineLockedByThisThread(isolate)) return nullptr;
    return v8_functionCallbackGet(isolate, info_, index_).ptr;
  }

  const V8FunctionCallbackInfoPtr info_;
  const int index_;
};

}  // namespace

int64_t FunctionCallbackInfo::Data() const { return internal::CallbackRecordOf(ptr_)->id; }

int FunctionCallbackInfo::Length() const { return v8_functionCallbackLength(ptr_); }

util::Result<ValuePtr> FunctionCallbackInfo::Get(int index) const {
  IsolateReadLock lock(*iso_);
  V8ValueOut out = v8_functionCallbackGet(lock.ptr(), ptr_, index);
  // The failure text is built only on failure: callbacks read arguments on every call.
  if (out.exception.has_caught || out.ptr == nullptr) {
    return internal::CheckOut(out, lock.ptr(), v8_valueDispose,
                              fmt::format("get callback argument {}", index));
  }
  return internal::CreateValue(*iso_, out.ptr);
}

util::Result<ValuePtr> FunctionCallbackInfo::GetForThisCall(int index) const {
  // The failure of Get for a negative index; a disposed isolate shows on first use.
  if (index < 0 || !*iso_) return Get(index);
  return ValuePtr(std::make_shared<CallArgument>(*iso_, ptr_, index));
}

util::Result<ObjectPtr> FunctionCallbackInfo::This() const {
  IsolateReadLock lock(*iso_);
  V8ObjectOut out = v8_functionCallbackThis(lock.ptr(), ptr_);
  if (util::Error err =
          internal::CheckOut(out, lock.ptr(), v8_valueDispose, "get callback receiver")) {
    return err;
  }
  return internal::CreateObject(*iso_, out.ptr);
}

void FunctionCallbackInfo::SetReturnValue(const ValuePtr& value) const {
  IsolateReadLock lock(*iso_);
  internal::HandleUse val(value, lock.ptr());
  if (lock.ptr() == nullptr) return;
  v8_functionCallbackSetReturnValue(ptr_, val.cell());
}

void FunctionCallbackInfo::SetReturnNull() const { v8_functionCallbackSetReturnNull(ptr_); }

void FunctionCallbackInfo::SetReturnUndefined() const {
  v8_functionCallbackSetReturnUndefined(ptr_);
}

void FunctionCallbackInfo::SetReturnBool(bool value) const {
  v8_functionCallbackSetReturnBool(ptr_, value);
}

void FunctionCallbackInfo::SetReturnNumber(double value) const {
  v8_functionCallbackSetReturnNumber(ptr_, value);
}

void FunctionCallbackInfo::SetReturnInt32(int32_t value) const {
  v8_functionCallbackSetReturnInt32(ptr_, value);
}

void FunctionCallbackInfo::SetReturnUint32(uint32_t value) const {
  v8_functionCallbackSetReturnUint32(ptr_, value);
}

void FunctionCallbackInfo::SetReturnEmptyString() const {
  v8_functionCallbackSetReturnEmptyString(ptr_);
}

}  // namespace jsengine
