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
