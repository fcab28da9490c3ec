/*
 * Gives C++ callers shared, self-releasing handles on engine values, built on the flat v8_
 * functions. A method of Value takes the isolate's read lock, opens a HandleUse for itself and any
 * other handle involved, and passes their cells down. Calls that return a record have it checked
 * for an exception or a missing cell, and a good cell is then wrapped in a new handle that takes
 * it over. The As methods have no way to report an error and fall back to a default such as 0,
 * false, NaN or an empty text; use the methods returning a Result where failure matters.
 */
#include "jsengine/value.h"

#include <limits>
#include <string>
#include <utility>

#include "jsengine/context.h"
#include "jsengine/function.h"
#include "jsengine/host_call.h"
#include "jsengine/isolate.h"

namespace jsengine {

// The cell is handed to the base together with v8_valueDispose as its release function, so whoever
// made the cell must not dispose of it as well.
Value::Value(IsolatePtr iso, V8Cell* cell) : Handle(std::move(iso), cell, v8_valueDispose) {}

bool Value::StrictEquals(const ValuePtr& other) const {
  // The lock is declared before the handle uses because they need its pointer, and because C++
  // destroys locals in reverse order: the uses end while the lock is still held. The other methods
  // keep this order.
  IsolateReadLock lock(Isolate());
  internal::HandleUse self(this, lock.ptr());
  internal::HandleUse that(other, lock.ptr());
  return v8_valueStrictEquals(lock.ptr(), self.cell(), that.cell());
}

// The function handle gets a cell of its own on the same engine function, so it stays valid after
// this value is released.
util::Result<FunctionPtr> Value::CastToFunction() const {
  IsolateReadLock lock(Isolate());
  internal::HandleUse self(this, lock.ptr());
  V8FunctionOut out = v8_valueCastToFunction(lock.ptr(), self.cell());
  // v8_valueDispose also fits a function record, since cells of every kind share one shape.
  if (util::Error err =
          internal::CheckOut(out, lock.ptr(), v8_valueDispose, "cast value to function")) {
    return err;
  }
  return internal::CreateFunction(Isolate(), out.ptr, nullptr, 0);
}

#define KUV_JSENGINE_DEFINE_TEST(Name)                \
  bool Value::Is##Name() const {                      \
    IsolateReadLock lock(Isolate());                  \
    internal::HandleUse self(this, lock.ptr());       \
    return v8_valueIs##Name(lock.ptr(), self.cell()); \
  }
// Built from the list that also defines the v8_valueIs functions, so each method has its
// counterpart there.
KUV_V8_VALUE_TESTS(KUV_JSENGINE_DEFINE_TEST)
#undef KUV_JSENGINE_DEFINE_TEST

bool Value::AsBoolean() const {
  IsolateReadLock lock(Isolate());
  internal::HandleUse self(this, lock.ptr());
  return v8_valueAsBoolean(lock.ptr(), self.cell());
}

// Objects and symbols give an empty text, the same as a real empty string; ToString converts
// objects and reports errors.
std::string Value::AsString() const {
  IsolateReadLock lock(Isolate());
  internal::HandleUse self(this, lock.ptr());
  V8String text = v8_valueAsString(lock.ptr(), self.cell());
  std::string out;
  // The text has no closing NUL, so its length must be passed along. An empty string arrives with
  // a non-null ptr and length 0, which is why the release below does not depend on this test.
  if (text.ptr != nullptr && text.length > 0) out.assign(text.ptr, text.length);
  v8_stringDispose(text);
  return out;
}

// Takes a context because converting an object can run script code. Values out of range saturate,
// and a failure gives 0.
int64_t Value::AsInteger(const ContextPtr& context) const {
  IsolateReadLock lock(Isolate());
  internal::HandleUse self(this, lock.ptr());
  internal::HandleUse ctx(context, lock.ptr());
  return v8_valueAsInteger(lock.ptr(), ctx.cell(), self.cell());
}

// Wraps instead of saturating, so -1 gives 4294967295.
uint32_t Value::AsUint32(const ContextPtr& context) const {
  IsolateReadLock lock(Isolate());
  internal::HandleUse self(this, lock.ptr());
  internal::HandleUse ctx(context, lock.ptr());
  return v8_valueAsUint32(lock.ptr(), ctx.cell(), self.cell());
}

int32_t Value::AsInt32(const ContextPtr& context) const {
  IsolateReadLock lock(Isolate());
  internal::HandleUse self(this, lock.ptr());
  internal::HandleUse ctx(context, lock.ptr());
  return v8_valueAsInt32(lock.ptr(), ctx.cell(), self.cell());
}

double Value::AsNumber(const ContextPtr& context) const {
  IsolateReadLock lock(Isolate());
  internal::HandleUse self(this, lock.ptr());
  internal::HandleUse ctx(context, lock.ptr());
  return v8_valueAsNumber(lock.ptr(), ctx.cell(), self.cell());
}

util::Result<ValuePtr> Value::ToString(const ContextPtr& context) const {
  IsolateReadLock lock(Isolate());
  internal::HandleUse self(this, lock.ptr());
  internal::HandleUse ctx(context, lock.ptr());
  V8ValueOut out = v8_valueToString(lock.ptr(), ctx.cell(), self.cell());
  if (util::Error err =
          internal::CheckOut(out, lock.ptr(), v8_valueDispose, "convert value to string")) {
    return err;
  }
  return internal::CreateValue(Isolate(), out.ptr);
}

util::Result<std::string> Value::JSONStringify(const ContextPtr& context) const {
  IsolateReadLock lock(Isolate());
  internal::HandleUse self(this, lock.ptr());
  internal::HandleUse ctx(context, lock.ptr());
  V8String text = v8_jsonStringify(lock.ptr(), ctx.cell(), self.cell());
  // The flat call returns only a text and no exception record, so a null ptr is the one sign of
  // failure and the error can't say what was thrown.
  if (text.ptr == nullptr) return util::NewError("v8: failed to json stringify value");
  std::string out(text.ptr, text.length);
  v8_stringDispose(text);
  return out;
}

util::Result<ValuePtr> NewValueUndefined(const IsolatePtr& iso) {
  IsolateReadLock lock(iso);
  V8ValueOut out = v8_valueNewUndefined(lock.ptr());
  if (util::Error err =
          internal::CheckOut(out, lock.ptr(), v8_valueDispose, "create undefined value")) {
    return err;
  }
  return internal::CreateValue(iso, out.ptr);
}

namespace {

// Common path for primitives that need no context. The message is put together only on failure,
// which spares the usual case a string.
template <typename Make>
util::Result<ValuePtr> NewPrimitive(const IsolatePtr& iso, Make make, std::string_view what) {
  IsolateReadLock lock(iso);
  V8ValueOut out = make(lock.ptr());
  // Both tests are needed: a zeroed record, as returned for a null isolate, has a null ptr but
  // has_caught false.
  if (out.exception.has_caught || out.ptr == nullptr) {
    return internal::CheckOut(out, lock.ptr(), v8_valueDispose, "create " + std::string(what));
  }
  return internal::CreateValue(iso, out.ptr);
}

}  // namespace

util::Result<ValuePtr> NewValueNull(const IsolatePtr& iso) {
  return NewPrimitive(
      iso, [](V8IsolatePtr isolate) { return v8_valueNewNull(isolate); }, "null value");
}

util::Result<ValuePtr> NewValueBool(const IsolatePtr& iso, bool value) {
  return NewPrimitive(
      iso, [value](V8IsolatePtr isolate) { return v8_valueNewBoolean(isolate, value); },
      "boolean value");
}

util::Result<ValuePtr> NewValueNumber(const IsolatePtr& iso, double value) {
  return NewPrimitive(
      iso, [value](V8IsolatePtr isolate) { return v8_valueNewNumber(isolate, value); },
      "number value");
}

util::Result<ValuePtr> NewValueString(const IsolatePtr& iso, std::string_view text) {
  IsolateReadLock lock(iso);
  // A string_view need not end in a NUL byte, while v8_valueNewString looks for one, so a
  // terminated copy is passed. It has to live until that call returns.
  const std::string c_text = internal::CText(text);
  V8ValueOut out = v8_valueNewString(lock.ptr(), c_text.c_str());
  if (util::Error err =
          internal::CheckOut(out, lock.ptr(), v8_valueDispose, "create string value")) {
    return err;
  }
  return internal::CreateValue(iso, out.ptr);
}

util::Result<ValuePtr> NewValueJSON(const IsolatePtr& iso, const ContextPtr& context,
                                    std::string_view json) {
  IsolateReadLock lock(iso);
  internal::HandleUse ctx(context, lock.ptr());
  // Parsed in place, with no copy, since answers can be large. Like every text handed to
  // the engine it ends at its first NUL byte (which no valid JSON text has).
  const std::string_view text = json.substr(0, json.find('\0'));
  // The view has no terminator, so the size goes along: {"a":1} is passed as 7 bytes. When no NUL
  // is found, substr receives npos and keeps the whole text.
  V8ValueOut out = v8_jsonParse(lock.ptr(), ctx.cell(), text.data(), text.size());
  if (util::Error err =
          internal::CheckOut(out, lock.ptr(), v8_valueDispose, "create value from json")) {
    return err;
  }
  return internal::CreateValue(iso, out.ptr);
}

namespace internal {

// Takes over the cell, so callers check their record first and don't use the cell for themselves
// afterwards.
ValuePtr CreateValue(IsolatePtr iso, V8Cell* cell) {
  return std::make_shared<Value>(std::move(iso), cell);
}

}  // namespace internal
}  // namespace jsengine
