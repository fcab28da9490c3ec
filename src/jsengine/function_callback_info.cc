#include "jsengine/function_callback_info.h"

#include <fmt/format.h>

#include <memory>
#include <new>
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

// The arguments of one call made together: the few of a usual call in the block's own
// allocation. Each is handed out through a pointer that shares the block's ownership.
class CallArgumentBlock {
 public:
  CallArgumentBlock(const IsolatePtr& iso, V8FunctionCallbackInfoPtr info, int count)
      : count_(count) {
    if (count > kInline) heap_.reset(new Slot[static_cast<std::size_t>(count)]);
    Slot* slots = heap_ ? heap_.get() : inline_;
    for (int i = 0; i < count; ++i) new (slots[i].bytes) CallArgument(iso, info, i);
  }
  ~CallArgumentBlock() {
    for (int i = 0; i < count_; ++i) at(i)->~CallArgument();
  }
  CallArgumentBlock(const CallArgumentBlock&) = delete;
  CallArgumentBlock& operator=(const CallArgumentBlock&) = delete;

  CallArgument* at(int index) {
    Slot* slots = heap_ ? heap_.get() : inline_;
    return std::launder(reinterpret_cast<CallArgument*>(slots[index].bytes));
  }

 private:
  static constexpr int kInline = 4;
  struct Slot {
    alignas(CallArgument) unsigned char bytes[sizeof(CallArgument)];
  };
  const int count_;
  Slot inline_[kInline];
  std::unique_ptr<Slot[]> heap_;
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

util::Result<std::vector<ValuePtr>> FunctionCallbackInfo::ArgumentsForThisCall() const {
  const int count = Length();
  std::vector<ValuePtr> values;
  if (count <= 0) return values;
  if (!*iso_) return util::NewError("v8: failed to get callback arguments: null pointer");
  values.reserve(static_cast<std::size_t>(count));
  auto block = std::make_shared<CallArgumentBlock>(*iso_, ptr_, count);
  for (int i = 0; i < count; ++i) values.emplace_back(block, block->at(i));
  return values;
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
