/*
 * Turns a JsonValue tree into JSON text, compact or indented by four spaces. WriteCompact walks
 * the tree and hands each leaf to WriteScalar; both append to the caller's string and stop at the
 * first error, leaving partial text in it. EncodeJSON drops that text with its local string, while
 * AppendJSON cuts its target back to the old length. The indented form is built from the finished
 * compact text, so it fails on the same values.
 */
#include <cmath>
#include <vector>

#include "util/excerpt.h"
#include "util/json.h"
#include "util/json_text.h"

namespace util {
namespace {

// Expects NaN or an infinity: anything else would be named as an infinity by its sign.
Error UnsupportedNumber(double value) {
  const char* text = std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
  return Errorf("json: unsupported value: {}", text);
}

Error WriteScalar(const JsonValue& value, std::string* out) {
  switch (value.kind()) {
    case JsonValue::Kind::kNull:
      out->append("null");
      return Error();
    case JsonValue::Kind::kBool:
      out->append(value.AsBool() ? "true" : "false");
      return Error();
    case JsonValue::Kind::kNumber:
      if (value.text().empty()) return UnsupportedNumber(value.AsDouble());
      // The literal is copied out as it stands, digits unchanged, so its grammar has to be checked
      // first.
      if (!json_internal::IsJsonNumber(value.text())) {
        return Errorf("json: invalid number literal {}", Quote(Excerpt(value.text())));
      }
      out->append(value.text());
      return Error();
    case JsonValue::Kind::kString:
      json_internal::AppendJsonString(value.AsString(), out);
      return Error();
    case JsonValue::Kind::kRaw: {
      // An unset raw member stands for nothing at all, and so does the script engine's
      // "undefined", which is no JSON text.
      if (value.text().empty() || value.text() == "undefined") {
        out->append("null");
        return Error();
      }
      // Compact text differs from what the compactor would write only where a string
      // holds "<", ">", "&" or a line or paragraph separator (whose UTF-8 starts 0xE2).
      if (value.is_compact_raw() && value.text().find_first_of("<>&\xE2") == std::string::npos) {
        out->append(value.text());
        return Error();
      }
      // Indent copies stray whitespace through, so raw text has to be compact before it joins the
      // output.
      Result<std::string> compact = CompactJSON(value.text());
      if (!compact.ok()) return Wrap(compact.error(), "json: invalid raw value");
      out->append(*compact);
      return Error();
    }
    case JsonValue::Kind::kArray:
    case JsonValue::Kind::kObject:
      break;
  }
  return NewError("json: not a scalar");
}

// Iterative, so that documents as deep as the parser accepts never exhaust the stack.
Error WriteCompact(const JsonValue& root, std::string* out) {
  // A container being written and the index of its next child. The pointer leads into the caller's
  // tree, which must stay unchanged meanwhile.
  struct Frame {
    const JsonValue* container;
    size_t next;
  };
  std::vector<Frame> stack;
  const auto write_value = [&](const JsonValue& value) -> Error {
    if (value.is_array()) {
      out->push_back('[');
      stack.push_back({&value, 0});
      return Error();
    }
    if (value.is_object()) {
      out->push_back('{');
      stack.push_back({&value, 0});
      return Error();
    }
    return WriteScalar(value, out);
  };

  if (Error err = write_value(root)) return err;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    // Advanced before the child is written: write_value may push onto the stack, which can move
    // the frames and leave `frame` dangling.
    const size_t index = frame.next++;
    if (frame.container->is_array()) {
      const JsonValue::Array& items = frame.container->AsArray();
      // Tested before the comma, so an empty array closes at index 0 as "[]".
      if (index == items.size()) {
        out->push_back(']');
        stack.pop_back();
        continue;
      }
      if (index > 0) out->push_back(',');
      if (Error err = write_value(items[index])) return err;
    } else {
      const JsonValue::Object& members = frame.container->AsObject();
      if (index == members.size()) {
        out->push_back('}');
        stack.pop_back();
        continue;
      }
      if (index > 0) out->push_back(',');
      json_internal::AppendJsonString(members[index].first, out);
      out->push_back(':');
      if (Error err = write_value(members[index].second)) return err;
    }
  }
  return Error();
}

void NewLine(int depth, std::string* out) {
  out->push_back('\n');
  out->append(static_cast<size_t>(depth) * 4, ' ');
}

// Re-indents valid compact JSON; empty objects and arrays stay "{}" and "[]".
std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  // True from an opening bracket until the next character shows whether the container is empty.
  bool need_indent = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    // For {"a":[]} the quote after "{" raises the depth to 1 and starts a line; the "]" right
    // after "[" does not.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      NewLine(++depth, &out);
    }
    switch (c) {
      case '"': {
        // Strings are copied whole: only structure outside them is re-indented.
        const size_t end = json_internal::EndOfJsonString(compact, i + 1);
        out.append(compact.substr(i, end - i));
        // `end` is one past the closing quote, and the loop's ++i steps onto it.
        i = end - 1;
        break;
      }
      case '{':
      case '[':
        // Delayed, so that an empty container stays on one line.
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        NewLine(depth, &out);
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        // Still set means the depth was never raised for this container, so it must not be
        // lowered.
        if (need_indent) {
          need_indent = false;
        } else {
          NewLine(--depth, &out);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Stricter than WriteScalar, which checks a non-empty literal's grammar but not whether its double
// is finite.
bool IsFiniteJsonNumber(const JsonValue& value) {
  return value.is_number() && std::isfinite(value.AsDouble()) &&
         json_internal::IsJsonNumber(value.text());
}

Result<std::string> EncodeJSON(const JsonValue& value) {
  std::string out;
  if (Error err = WriteCompact(value, &out)) return err;
  return out;
}

Error AppendJSON(const JsonValue& value, std::string* out) {
  const size_t size = out->size();
  Error err = WriteCompact(value, out);
  if (err) out->resize(size);
  return err;
}

Result<std::string> EncodeJSONIndent(const JsonValue& value) {
  Result<std::string> compact = EncodeJSON(value);
  if (!compact.ok()) return compact.error();
  return Indent(*compact);
}

}  // namespace util
