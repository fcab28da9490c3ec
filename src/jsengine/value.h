// A script value held across calls. Every operation holds the owning isolate's lock for
// reading; a disposed value answers false, 0 or the empty text, and operations that
// make something fail with their ": null pointer" text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "jsengine/fwd.h"
#include "jsengine/handle.h"
#include "jsengine/v8_api.h"
#include "util/error.h"

namespace jsengine {

class Value : public Handle {
 public:
  Value(IsolatePtr iso, V8Cell* cell);

  bool StrictEquals(const ValuePtr& other) const;
  // A Function view of a script function (it routes no host calls); fails for any other
  // value, which stays usable.
  util::Result<FunctionPtr> CastToFunction() const;

  // The engine's type tests: IsUndefined(), IsFunction(), IsNumber(), IsPromise(), ...
#define KUV_JSENGINE_DECLARE_TEST(Name) bool Is##Name() const;
  KUV_V8_VALUE_TESTS(KUV_JSENGINE_DECLARE_TEST)
#undef KUV_JSENGINE_DECLARE_TEST

  // The value's truth.
  bool AsBoolean() const;
  // The text of a primitive (numbers, booleans, undefined and null as their text); empty
  // for symbols and objects, which need ToString first.
  std::string AsString() const;
  // ToNumber truncated toward zero, saturating at the int64 bounds; 0 on failure.
  int64_t AsInteger(const ContextPtr& context) const;
  uint32_t AsUint32(const ContextPtr& context) const;
  int32_t AsInt32(const ContextPtr& context) const;
  // ToNumber; NaN on failure.
  double AsNumber(const ContextPtr& context) const;

  // ToString, as a new string value; fails with what the conversion threw.
  util::Result<ValuePtr> ToString(const ContextPtr& context) const;
  // Compact JSON text; "undefined" for what JSON cannot represent. Fails for cycles and
  // big integers.
  util::Result<std::string> JSONStringify(const ContextPtr& context) const;
};

util::Result<ValuePtr> NewValueUndefined(const IsolatePtr& iso);
util::Result<ValuePtr> NewValueNull(const IsolatePtr& iso);
util::Result<ValuePtr> NewValueBool(const IsolatePtr& iso, bool value);
util::Result<ValuePtr> NewValueNumber(const IsolatePtr& iso, double value);
// The text up to its first NUL byte.
util::Result<ValuePtr> NewValueString(const IsolatePtr& iso, std::string_view text);
// The engine's JSON parser on `json` (up to its first NUL byte).
util::Result<ValuePtr> NewValueJSON(const IsolatePtr& iso, const ContextPtr& context,
                                    std::string_view json);

namespace internal {
// Wraps a cell an engine call returned; the value releases it when disposed or destroyed.
ValuePtr CreateValue(IsolatePtr iso, V8Cell* cell);
}  // namespace internal

}  // namespace jsengine
