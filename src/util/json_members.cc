/*
 * Reads the members of a compact JSON object straight from its text, naming each by the offset of
 * its key's opening quote. ForEachJsonMember checks the whole text once; after that, ends are
 * found by skipping strings and counting brackets, with no further checks. The accessors therefore
 * need an offset from that walk and the same, unchanged text.
 */
#include "util/json_members.h"

#include <limits>

#include "util/json_scanner.h"
#include "util/json_text.h"

namespace util {
namespace {

// Whether the scanned value is an object.
class RootKind : public json_internal::JsonIgnoringHandler {
 public:
  void StartObject() override {
    // Only the first container decides: in `[{}]` the array sets `started_`, so the inner object
    // does not count.
    if (!started_) is_object_ = true;
    started_ = true;
  }
  void StartArray() override { started_ = true; }

  bool is_object() const { return is_object_; }

 private:
  bool started_ = false;
  bool is_object_ = false;
};

// The index just past the closing quote of the string whose opening quote is at `quote`.
size_t EndOfString(std::string_view text, size_t quote) {
  return json_internal::EndOfJsonString(text, quote + 1);
}

// The index just past the compact value that starts at `begin`.
size_t EndOfValue(std::string_view text, size_t begin) {
  size_t depth = 0;
  size_t i = begin;
  while (i < text.size()) {
    const char c = text[i];
    // Strings are jumped whole, so brackets and commas inside them are not taken for structure.
    if (c == '"') {
      i = EndOfString(text, i);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      // This bracket closes the enclosing object, so it ends a number or literal in last place: in
      // `{"a":1}` the value starts at 5 and ends at 6.
      if (depth == 0) return i;
      --depth;
      ++i;
    } else if (c == ',' && depth == 0) {
      return i;
    } else {
      ++i;
    }
    // A string or container ends with its own last character; numbers and literals run on to the
    // "," or "}" after them.
    if (depth == 0 && (c == '"' || c == '}' || c == ']')) return i;
  }
  return i;
}

// No white space outside strings: what the readers below rely on.
bool IsCompact(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = EndOfString(text, i);
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    } else {
      ++i;
    }
  }
  return true;
}

// True when the raw key is also the resolved key. Control characters need no test, as the scanner
// refuses them in strings.
bool IsPlainKey(std::string_view raw) {
  for (const char c : raw) {
    // What the writer would escape, and bytes that may not read back as themselves.
    if (c == '\\' || c == '<' || c == '>' || c == '&' || static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

}  // namespace

Error ForEachJsonMember(std::string_view object,
                        const std::function<Error(uint32_t offset)>& each) {
  // Keeps every offset within 32 bits, so the cast below loses nothing.
  if (object.size() >= std::numeric_limits<uint32_t>::max()) {
    return NewError("json: object too large");
  }
  RootKind root;
  if (Error err = json_internal::ScanJson(object, json_internal::TrailingData::kReject, &root)) {
    return err;
  }
  if (!root.is_object() || !IsCompact(object)) return NewError("json: not a compact object");
  // Valid and compact: every member is a key, ":", a value and then "," or the final "}".
  size_t at = 1;
  // For `{"a":1,"b":2}`, `at` goes 1, 7, 13: the value of "a" starts at 5 and ends at 6, and one
  // more step passes the comma. At 13 the text is over. In `{}` the first look meets "}" and
  // nothing is called.
  while (at < object.size() && object[at] == '"') {
    if (Error err = each(static_cast<uint32_t>(at))) return err;
    const size_t value = EndOfString(object, at) + 1;
    at = EndOfValue(object, value) + 1;
  }
  return Error();
}

Result<std::vector<uint32_t>> JsonMemberOffsets(std::string_view object) {
  std::vector<uint32_t> offsets;
  if (Error err = ForEachJsonMember(object, [&offsets](uint32_t offset) {
        offsets.push_back(offset);
        return Error();
      })) {
    return err;
  }
  return offsets;
}

std::string_view JsonMemberRawKey(std::string_view object, uint32_t offset) {
  const size_t end = EndOfString(object, offset);
  // The span from `offset` to `end` includes both quotes, hence the 2: `"ab"` at offset 1 ends at
  // 5 and gives a length of 2.
  return object.substr(offset + 1, end - offset - 2);
}

std::string JsonMemberKey(std::string_view object, uint32_t offset) {
  return json_internal::UnquoteJsonString(JsonMemberRawKey(object, offset));
}

std::string_view JsonMemberValue(std::string_view object, uint32_t offset) {
  const size_t begin = EndOfString(object, offset) + 1;  // past the ':'
  return object.substr(begin, EndOfValue(object, begin) - begin);
}

int JsonMemberKeyCompare(std::string_view object, uint32_t a, uint32_t b) {
  const std::string_view raw_a = JsonMemberRawKey(object, a);
  const std::string_view raw_b = JsonMemberRawKey(object, b);
  // Plain keys equal their resolved form, so comparing the raw bytes gives the same order without
  // building two strings.
  if (IsPlainKey(raw_a) && IsPlainKey(raw_b)) return raw_a.compare(raw_b);
  return JsonMemberKey(object, a).compare(JsonMemberKey(object, b));
}

void AppendJsonMember(std::string_view object, uint32_t offset, std::string* out) {
  const std::string_view raw_key = JsonMemberRawKey(object, offset);
  if (IsPlainKey(raw_key)) {
    out->push_back('"');
    out->append(raw_key);
    out->push_back('"');
  } else {
    json_internal::AppendJsonString(json_internal::UnquoteJsonString(raw_key), out);
  }
  out->push_back(':');
  const std::string_view value = JsonMemberValue(object, offset);
  // Only a value that is itself a string is rewritten; strings nested in an object or array keep
  // the escapes they came with.
  if (value.starts_with('"')) {
    json_internal::AppendJsonString(
        json_internal::UnquoteJsonString(value.substr(1, value.size() - 2)), out);
  } else {
    out->append(value);
  }
}

}  // namespace util
