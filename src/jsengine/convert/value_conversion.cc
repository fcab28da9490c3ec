#include "jsengine/convert/value_conversion.h"

#include <optional>
#include <string_view>
#include <utility>

#include "jsengine/context.h"
#include "jsengine/value.h"
#include "util/strings.h"

namespace utilv8 {

bool IsPlainText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0) return false;
    if (byte < 0x80) {
      ++i;
      continue;
    }
    const util::Rune rune = util::DecodeRune(text.substr(i));
    if (rune.code_point == 0xFFFD && rune.width == 1) return false;
    i += rune.width;
  }
  return true;
}

namespace {

// The value of a plain `value` made directly; none for any other.
std::optional<util::Result<jsengine::ValuePtr>> MakePlain(const jsengine::IsolatePtr& iso,
                                                          const util::JsonValue& value) {
  switch (value.kind()) {
    case util::JsonValue::Kind::kNull:
      return jsengine::NewValueNull(iso);
    case util::JsonValue::Kind::kBool:
      return jsengine::NewValueBool(iso, value.AsBool());
    case util::JsonValue::Kind::kNumber:
      if (!util::IsFiniteJsonNumber(value)) return std::nullopt;
      return jsengine::NewValueNumber(iso, value.AsDouble());
    case util::JsonValue::Kind::kString:
      if (!IsPlainText(value.AsString())) return std::nullopt;
      return jsengine::NewValueString(iso, value.AsString());
    default:
      return std::nullopt;
  }
}

// The value a raw scalar (a runtime message that is a number, say) reads as, when it is
// one that MakePlain can make: made so, it needs no engine string for the engine's
// parser. Texts with escapes are left to the engine, whose reading of a lone surrogate
// escape no native text can carry.
std::optional<util::JsonValue> RawScalar(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  const char first = text[start];
  const bool scalar =
      first == '"' ? text.find('\\', start) == std::string_view::npos
                   : std::string_view("-0123456789tfn").find(first) != std::string_view::npos;
  if (!scalar) return std::nullopt;
  util::Result<util::JsonValue> parsed = util::ParseJSON(text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

util::Result<jsengine::ValuePtr> ConvertAnyToV8(const jsengine::ContextPtr& context,
                                                const util::JsonValue& value) {
  const jsengine::IsolatePtr iso = context ? context->Isolate() : nullptr;
  // A released context refuses the text, so it refuses a plain value too (below).
  std::optional<util::Result<jsengine::ValuePtr>> plain;
  if (context && !context->Disposed()) {
    if (!value.is_raw()) {
      plain = MakePlain(iso, value);
    } else if (std::optional<util::JsonValue> scalar = RawScalar(value.text())) {
      plain = MakePlain(iso, *scalar);
    }
  }
  if (plain) {
    if (!plain->ok()) return util::Wrap(plain->error(), "failed to create v8 value from json");
    return std::move(*plain);
  }
  // A raw value is JSON text already (a received answer keeps its result so), which the
  // engine parses as it stands: writing it out first would only compact it again. Text
  // the engine refuses takes the road below, whose writer names what is wrong with it.
  const bool raw_text = value.is_raw() && !value.text().empty() && value.text() != "undefined";
  if (raw_text) {
    util::Result<jsengine::ValuePtr> made = jsengine::NewValueJSON(iso, context, value.text());
    if (made.ok()) return made;
  }
  util::Result<std::string> json = util::EncodeJSON(value);
  if (!json.ok()) return util::Wrap(json.error(), "failed to marshal native object to json");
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
