// Conversions of values into native results (the "as" family, which drops what the
// engine threw) and into new values (the "to" family, which reports it).
#include <cmath>
#include <cstdlib>
#include <limits>

#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::MakeOut;
using jsengine::internal::ToIsolate;

namespace {

// Runs `convert` on the value in the entered context; `failure` when an argument is
// missing, the engine gave nothing or something was caught.
template <typename T, typename Convert>
T AsNative(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value, T failure,
           Convert convert) {
  if (isolate == nullptr || context == nullptr || value == nullptr) return failure;
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return failure;
  // Converting an object can run its valueOf or toString, which is why the context must be entered
  // by now.
  v8::Maybe<T> result = convert(scope.context(), scope.Local<v8::Value>(value));
  // FromJust ends the process when there is no result, so the IsNothing test has to come before
  // it.
  if (result.IsNothing() || scope.HasCaught()) return failure;
  return result.FromJust();
}

// Counterpart of AsNative for results that stay in the engine. The scope goes into MakeOut
// together with the result, which lets an exception thrown by the conversion reach the record.
// Missing arguments give an empty record without an exception.
template <typename Out, typename Convert>
Out ToValue(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value, Convert convert) {
  if (isolate == nullptr || context == nullptr || value == nullptr) return Out{};
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return Out{};
  return MakeOut<Out>(scope, convert(scope.context(), scope.Local<v8::Value>(value)));
}

// Rounds toward zero: 3.9 gives 3 and -3.9 gives -3. NaN gives 0, and 1e300 gives the largest
// int64_t. The range tests must come before the cast, since casting a double that does not fit is
// undefined behaviour in C++.
int64_t TruncateToInt64(double number) {
  if (std::isnan(number)) return 0;
  // This literal has no exact double and rounds up to 2^63, so >= also stops 2^63 itself, which
  // would not fit. The next lower double, 2^63 - 1024, is cast exactly.
  if (number >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (number <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(number);
}

}  // namespace

extern "C" {

// Truthiness runs no script code, so no context is needed. 0, NaN, null, undefined and the empty
// string give false; an object gives true, even an empty array.
bool v8_valueAsBoolean(V8IsolatePtr isolate, V8ValuePtr value) {
  if (isolate == nullptr || value == nullptr) return false;
  CallScope scope(ToIsolate(isolate));
  const bool truth = scope.Local<v8::Value>(value)->BooleanValue(scope.isolate());
  return truth && !scope.HasCaught();
}

// Takes no context because v8_stringNew turns objects and symbols away: they give a null ptr,
// while the number 12 gives "12". Use v8_valueToString where an object has to be converted. The
// caller releases the text with v8_stringDispose.
V8String v8_valueAsString(V8IsolatePtr isolate, V8ValuePtr value) {
  if (isolate == nullptr || value == nullptr) return V8String{};
  CallScope scope(ToIsolate(isolate));
  return jsengine::internal::v8_stringNew(scope.isolate(), scope.Local<v8::Value>(value));
}

// NaN is both the failure result and a real answer, as for "abc". A symbol or a BigInt makes the
// engine throw, which ends as NaN too.
double v8_valueAsNumber(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value) {
  return AsNative<double>(
      isolate, context, value, std::numeric_limits<double>::quiet_NaN(),
      [](v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) { return v->NumberValue(ctx); });
}

int64_t v8_valueAsInteger(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value) {
  // ToNumber, then truncation with saturation: the engine's IntegerValue wraps
  // out-of-range doubles in ways that differ between its fast and slow paths.
  return AsNative<int64_t>(isolate, context, value, 0,
                           [](v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
                             v8::Maybe<double> number = v->NumberValue(ctx);
                             // A failed conversion is passed on as Nothing so that AsNative
                             // returns its 0. That 0 looks the same as the one for NaN or for a
                             // real 0.
                             if (number.IsNothing()) return v8::Nothing<int64_t>();
                             return v8::Just(TruncateToInt64(number.FromJust()));
                           });
}

// Wraps modulo 2^32 where v8_valueAsInteger saturates: -1 gives 4294967295 and 4294967296 gives 0.
uint32_t v8_valueAsUint32(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value) {
  return AsNative<uint32_t>(
      isolate, context, value, 0,
      [](v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) { return v->Uint32Value(ctx); });
}

// Wraps into the signed range: 2147483648 gives -2147483648, and 4294967295 gives -1.
int32_t v8_valueAsInt32(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value) {
  return AsNative<int32_t>(
      isolate, context, value, 0,
      [](v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) { return v->Int32Value(ctx); });
}

// Follows the script rules for BigInt conversion: true gives 1 and "12" gives 12, but a plain
// number such as 5 throws and ends as a record with null words. Test words, not word_count, since
// zero has a count of 0.
V8BigInt v8_valueAsBigInt(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value) {
  if (isolate == nullptr || context == nullptr || value == nullptr) return V8BigInt{};
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8BigInt{};
  v8::Local<v8::BigInt> big;
  if (!scope.Local<v8::Value>(value)->ToBigInt(scope.context()).ToLocal(&big) ||
      scope.HasCaught()) {
    return V8BigInt{};
  }
  const int count = big->WordCount();
  V8BigInt out{};
  // Allocated also for a count of 0, so every success has words to release.
  out.words = static_cast<uint64_t*>(std::calloc(count > 0 ? count : 1, sizeof(uint64_t)));
  if (out.words == nullptr) return V8BigInt{};
  int sign_bit = 0;
  int word_count = count;
  // word_count goes in as the room available and comes back as the number of words in the value.
  // The words hold the magnitude and sign_bit the sign: -5 gives sign_bit 1 and the word 5, and
  // 2^64 gives the words 0 and 1.
  big->ToWordsArray(&sign_bit, &word_count, out.words);
  out.sign_bit = sign_bit;
  out.word_count = word_count;
  return out;
}

// Converts objects as well, through their own toString or valueOf, and so can run script code. A
// symbol throws.
V8ValueOut v8_valueToString(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value) {
  return ToValue<V8ValueOut>(
      isolate, context, value, [](v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
        // The engine returns a handle typed as a string while the record takes a value. FromMaybe
        // turns a failure into an empty handle, which stays empty through the change of type; the
        // conversions below do the same.
        return v8::MaybeLocal<v8::Value>(v->ToString(ctx).FromMaybe(v8::Local<v8::String>()));
      });
}

// Made for diagnostics: unlike v8_valueToString it gives a text for a symbol instead of throwing.
V8ValueOut v8_valueToDetailString(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value) {
  return ToValue<V8ValueOut>(
      isolate, context, value, [](v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
        return v8::MaybeLocal<v8::Value>(v->ToDetailString(ctx).FromMaybe(v8::Local<v8::String>()));
      });
}

// Text that is no number gives a NaN value and not an exception; a symbol or a BigInt throws.
V8ValueOut v8_valueToNumber(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value) {
  return ToValue<V8ValueOut>(
      isolate, context, value, [](v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
        return v8::MaybeLocal<v8::Value>(v->ToNumber(ctx).FromMaybe(v8::Local<v8::Number>()));
      });
}

V8ValueOut v8_valueToInteger(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value) {
  return ToValue<V8ValueOut>(
      isolate, context, value, [](v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
        return v8::MaybeLocal<v8::Value>(v->ToInteger(ctx).FromMaybe(v8::Local<v8::Integer>()));
      });
}

V8ValueOut v8_valueToInt32(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value) {
  return ToValue<V8ValueOut>(
      isolate, context, value, [](v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
        return v8::MaybeLocal<v8::Value>(v->ToInt32(ctx).FromMaybe(v8::Local<v8::Int32>()));
      });
}

V8ValueOut v8_valueToUint32(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value) {
  // The engine's ToUint32 hands small integers back unchanged, so -1 would stay -1; the
  // number read through Uint32Value is the real ToUint32.
  return ToValue<V8ValueOut>(
      isolate, context, value, [](v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
        v8::Maybe<uint32_t> number = v->Uint32Value(ctx);
        if (number.IsNothing()) return v8::MaybeLocal<v8::Value>();
        // NewFromUnsigned keeps the upper half of the range: for -1 the number is 4294967295,
        // which Integer::New would take as -1 again.
        return v8::MaybeLocal<v8::Value>(
            v8::Integer::NewFromUnsigned(ctx->GetIsolate(), number.FromJust()));
      });
}

V8ValueOut v8_valueToBigInt(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value) {
  return ToValue<V8ValueOut>(
      isolate, context, value, [](v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
        return v8::MaybeLocal<v8::Value>(v->ToBigInt(ctx).FromMaybe(v8::Local<v8::BigInt>()));
      });
}

// For a value that is no array index, such as -1 or "1.5", the engine gives nothing back and
// throws nothing, so a missing result need not come with an exception. "7" gives 7.
V8ValueOut v8_valueToArrayIndex(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value) {
  return ToValue<V8ValueOut>(
      isolate, context, value, [](v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
        return v8::MaybeLocal<v8::Value>(v->ToArrayIndex(ctx).FromMaybe(v8::Local<v8::Uint32>()));
      });
}

// Primitives are wrapped in their object form, while null and undefined throw.
V8ObjectOut v8_valueToObject(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value) {
  return ToValue<V8ObjectOut>(
      isolate, context, value,
      [](v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) { return v->ToObject(ctx); });
}

// A falsy value gives a cell holding false, so unlike in v8_valueAsBoolean a null ptr can be told
// from a false answer.
V8ValueOut v8_valueToBoolean(V8IsolatePtr isolate, V8ValuePtr value) {
  if (isolate == nullptr || value == nullptr) return V8ValueOut{};
  CallScope scope(ToIsolate(isolate));
  return MakeOut<V8ValueOut>(scope, scope.Local<v8::Value>(value)->ToBoolean(scope.isolate()));
}

}  // extern "C"
