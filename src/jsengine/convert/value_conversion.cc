#include "jsengine/convert/value_conversion.h"

#include <utility>

#include "jsengine/context.h"
#include "jsengine/value.h"

namespace utilv8 {

util::Result<jsengine::ValuePtr> ConvertAnyToV8(const jsengine::ContextPtr& context,
                                                const util::JsonValue& value) {
  util::Result<std::string> json = util::EncodeJSON(value);
  if (!json.ok()) return util::Wrap(json.error(), "failed to marshal native object to json");
  const jsengine::IsolatePtr iso = context ? context->Isolate() : nullptr;
  util::Result<jsengine::ValuePtr> made = jsengine::NewValueJSON(iso, context, *json);
  if (!made.ok()) return util::Wrap(made.error(), "failed to create v8 value from json");
  return made;
}

util::Result<std::string> ConvertV8ToJSON(const jsengine::ContextPtr& context,
                                          const jsengine::ValuePtr& value) {
  // A missing value reads like a released one: the engine has nothing to write.
  util::Result<std::string> json =
      value ? value->JSONStringify(context)
            : util::Result<std::string>(util::NewError("v8: failed to json stringify value"));
  if (!json.ok()) return util::Wrap(json.error(), "failed to convert v8 value to json");
  // The engine's writer answers "undefined" for values it skips; no JSON string, number,
  // object or array has that text, so this catches exactly those values.
  if (*json == "undefined") return std::string("null");
  return json;
}

}  // namespace utilv8
