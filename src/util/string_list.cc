#include "util/string_list.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "util/json_text.h"

namespace util {

void StringList::Builder::Add(std::string_view text) {
  size_t length = text.size();
  do {
    const auto low = static_cast<unsigned char>(length & 0x7F);
    length >>= 7;
    bytes_.push_back(static_cast<char>(length != 0 ? (low | 0x80) : low));
  } while (length != 0);
  bytes_.append(text);
  ++count_;
}

StringList StringList::Builder::Build() && {
  StringList list;
  if (count_ == 0) return list;
  // Shrinking copies the bytes: worth it only when much of the room went unused.
  if (bytes_.capacity() / 2 > bytes_.size()) bytes_.shrink_to_fit();
  list.packed_ = std::make_shared<const Packed>(Packed{std::move(bytes_), count_});
  return list;
}

StringList::const_iterator::const_iterator(const char* at, const char* end) : at_(at), end_(end) {
  Decode();
}

StringList::const_iterator& StringList::const_iterator::operator++() {
  at_ = current_.data() + current_.size();
  Decode();
  return *this;
}

void StringList::const_iterator::Decode() {
  if (at_ == end_) {
    current_ = {};
    return;
  }
  // The buffer was written by Builder::Add, so every length is whole and in bounds.
  size_t length = 0;
  const char* text = at_;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*text++);
    length |= static_cast<size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  current_ = std::string_view(text, length);
}

StringList::StringList(std::initializer_list<std::string_view> texts) {
  Builder builder;
  for (const std::string_view text : texts) builder.Add(text);
  *this = std::move(builder).Build();
}

StringList::const_iterator StringList::begin() const {
  if (!packed_) return {};
  const std::string& bytes = packed_->bytes;
  return {bytes.data(), bytes.data() + bytes.size()};
}

StringList::const_iterator StringList::end() const {
  if (!packed_) return {};
  const std::string& bytes = packed_->bytes;
  return {bytes.data() + bytes.size(), bytes.data() + bytes.size()};
}

bool operator==(const StringList& a, const StringList& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

Error DecodeJSON(const JsonValue& value, StringList* out) {
  if (value.is_null()) return Error();
  StringList::Builder builder;
  // Quotes and commas take at least the room of the lengths that replace them, but for
  // texts of 16 KiB or more: then the builder grows as it must.
  if (value.is_raw()) builder.Reserve(value.text().size());
  Error first;
  const Error err = ForEachJsonItem(value, [&builder, &first](const JsonValue& item) {
    std::string text;
    if (Error item_err = DecodeJSON(item, &text); item_err && !first) first = std::move(item_err);
    builder.Add(text);
    return true;
  });
  if (err) return err;
  *out = std::move(builder).Build();
  return first;
}

Error DecodeJSON(const JsonValue& value, std::optional<StringList>* out) {
  if (value.is_null()) return Error();
  StringList list;
  if (Error err = DecodeJSON(value, &list)) return err;
  *out = std::move(list);
  return Error();
}

StringList WithoutRepeats(const StringList& list, size_t max_distinct) {
  std::unordered_set<std::string_view> seen;
  StringList::Builder builder;
  for (const std::string_view text : list) {
    if (!seen.insert(text).second) continue;
    if (seen.size() > max_distinct) return list;
    builder.Add(text);
  }
  if (seen.size() == list.size()) return list;
  return std::move(builder).Build();
}

JsonValue ToJSON(const StringList& list) {
  std::string text = "[";
  // Room for the list without escapes at once (each text's quotes and comma in place of
  // its length): a long list is not copied while it grows.
  text.reserve(list.packed_bytes() + 2 * list.size() + 2);
  for (const std::string_view item : list) {
    if (text.size() > 1) text.push_back(',');
    json_internal::AppendJsonString(item, &text);
  }
  text.push_back(']');
  return JsonValue::CompactRaw(std::move(text));
}

JsonValue ToJSON(const std::optional<StringList>& list) {
  return list ? ToJSON(*list) : JsonValue();
}

}  // namespace util
