// What a host callback reads its arguments from and sets its result through. Made by the
// dispatcher for one call; it must not be kept after the callback returns.
#pragma once

#include <cstdint>
#include <vector>

#include "jsengine/fwd.h"
#include "jsengine/v8_types.h"
#include "util/error.h"

namespace jsengine {

class FunctionCallbackInfo {
 public:
  // Lends `iso` for the call instead of copying it (a reference count per call is
  // measurable): whoever makes the information keeps the isolate alive until it is gone.
  // The callback id is read from the call when asked for.
  FunctionCallbackInfo(const IsolatePtr& iso, V8FunctionCallbackInfoPtr ptr)
      : iso_(&iso), ptr_(ptr) {}
  FunctionCallbackInfo(IsolatePtr&& iso, V8FunctionCallbackInfoPtr ptr) = delete;
  FunctionCallbackInfo(const FunctionCallbackInfo&) = delete;
  FunctionCallbackInfo& operator=(const FunctionCallbackInfo&) = delete;

  // The isolate of the call.
  const IsolatePtr& Isolate() const { return *iso_; }
  // The callback's registry id.
  int64_t Data() const;

  int Length() const;
  // Argument `index` as a new value (undefined past the end); a negative index fails.
  util::Result<ValuePtr> Get(int index) const;
  // Argument `index` for use during this call only, with no engine handle made until an
  // operation first uses it, on this thread; it must be disposed before the callback
  // returns, after which every use fails as on a disposed value. For callbacks that look
  // at some of their arguments only, or at none.
  util::Result<ValuePtr> GetForThisCall(int index) const;
  // Every argument as GetForThisCall gives it, made together in one allocation.
  util::Result<std::vector<ValuePtr>> ArgumentsForThisCall() const;
  // The call's receiver (the new object for a call with `new`).
  util::Result<ObjectPtr> This() const;

  // The engine keeps the result, so the caller may dispose `value` at once.
  void SetReturnValue(const ValuePtr& value) const;
  void SetReturnNull() const;
  void SetReturnUndefined() const;
  void SetReturnBool(bool value) const;
  void SetReturnNumber(double value) const;
  void SetReturnInt32(int32_t value) const;
  void SetReturnUint32(uint32_t value) const;
  void SetReturnEmptyString() const;

 private:
  const IsolatePtr* iso_;
  V8FunctionCallbackInfoPtr ptr_;
};

}  // namespace jsengine
