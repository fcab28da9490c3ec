/*
 * Converts whole argument lists in both directions by giving ConvertEach a function for one item.
 * That shared pass supplies the indexing, the joined failures and the disposal of script values
 * after a failure, so the lambdas here only convert and report. The two callback versions differ
 * in how an argument is fetched, and the one for use during a call first tries to get all
 * arguments at once.
 */
#include "jsengine/convert/param_conversion.h"

#include <utility>

#include "jsengine/context.h"
#include "jsengine/convert/list_rule.h"
#include "jsengine/convert/value_conversion.h"
#include "jsengine/function_callback_info.h"
#include "jsengine/value.h"

namespace utilv8 {

util::Result<std::vector<jsengine::ValuePtr>> ConvertAnyParamsToV8(
    const jsengine::ContextPtr& context, const std::vector<util::JsonValue>& params) {
  return internal::ConvertEach<jsengine::ValuePtr>(
      params.size(), [&](size_t i) { return ConvertAnyToV8(context, params[i]); }, "",
      "failed to convert native object parameters to v8 values");
}

util::Result<std::vector<jsengine::ValuePtr>> ConvertJSONParamsToV8(
    const jsengine::ContextPtr& context, const std::vector<std::string>& params) {
  // A null context must not be dereferenced for its isolate; a null isolate is passed on instead,
  // and with an empty list neither is used.
  const jsengine::IsolatePtr iso = context ? context->Isolate() : nullptr;
  return internal::ConvertEach<jsengine::ValuePtr>(
      params.size(), [&](size_t i) { return jsengine::NewValueJSON(iso, context, params[i]); }, "",
      "failed to convert json parameters to v8 values");
}

util::Result<std::vector<jsengine::ValuePtr>> ConvertCallbackParamsToV8(
    const jsengine::FunctionCallbackInfo& info) {
  const int count = info.Length();
  // Checked before the cast: -1 as a size_t would be a huge count, which ConvertEach would try to
  // reserve.
  if (count < 0) return util::Errorf("number of function parameters {} is negative", count);
  return internal::ConvertEach<jsengine::ValuePtr>(
      static_cast<size_t>(count), [&](size_t i) { return info.Get(static_cast<int>(i)); }, "",
      "failed to get function parameters");
}

util::Result<std::vector<jsengine::ValuePtr>> ConvertCallbackParamsToV8DuringCall(
    const jsengine::FunctionCallbackInfo& info) {
  const int count = info.Length();
  if (count < 0) return util::Errorf("number of function parameters {} is negative", count);
  // Every call of a synchronous host function comes here: the common case, where no
  // argument fails, goes without the bookkeeping of failures.
  util::Result<std::vector<jsengine::ValuePtr>> values = info.ArgumentsForThisCall();
  if (values.ok()) return values;
  // The quick fetch failed, so each argument is fetched again singly, which ties every failure to
  // its index. Should all of them succeed this time, their values are returned as a normal result.
  return internal::ConvertEach<jsengine::ValuePtr>(
      static_cast<size_t>(count),
      [&](size_t j) { return info.GetForThisCall(static_cast<int>(j)); }, "",
      "failed to get function parameters");
}

util::Result<std::vector<util::JsonValue>> ConvertV8ParamsToAny(
    const jsengine::ContextPtr& context, const std::vector<jsengine::ValuePtr>& params) {
  return internal::ConvertEach<util::JsonValue>(
      params.size(),
      [&](size_t i) -> util::Result<util::JsonValue> {
        util::Result<std::string> json = ConvertV8ToJSON(context, params[i]);
        if (!json.ok()) return json.error();
        return util::JsonValue::CompactRaw(std::move(*json));
      },
      "", "failed to convert v8 parameters to native objects");
}

util::Result<std::vector<std::string>> ConvertV8ParamsToString(
    const jsengine::ContextPtr& context, const std::vector<jsengine::ValuePtr>& params) {
  return internal::ConvertEach<std::string>(
      params.size(),
      [&](size_t i) -> util::Result<std::string> {
        const jsengine::ValuePtr& value = params[i];
        // A missing value reads like a released one.
        if (!value) return util::NewError("v8: failed to convert value to string: null pointer");
        util::Result<jsengine::ValuePtr> text = value->ToString(context);
        if (!text.ok()) return text.error();
        // The text is taken out before its temporary script value is disposed; the caller's own
        // value stays untouched.
        std::string copy = (*text)->AsString();
        (*text)->Dispose();
        // With the prefix "convert ", a failure of the third value reads "convert 2: <cause>".
        return copy;
      },
      "convert ", "failed to convert v8 parameters to strings");
}

}  // namespace utilv8
