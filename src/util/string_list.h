// A list of texts packed into one buffer, each after its length (LEB128: one byte for a
// text shorter than 128 bytes). A long list of short texts from outside (the icon sizes of
// a request, say) costs about its own bytes here, where a std::vector<std::string> costs
// 32 bytes or more an item. Read in order only; immutable once built, and copies share the
// buffer, so the list can be handed along by value.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace util {

class StringList {
 public:
  class Builder {
   public:
    // Room for this many bytes in all (texts and their lengths): a bound known in advance
    // spares the copies of growing. Build gives back what is left when it is much.
    void Reserve(size_t bytes) { bytes_.reserve(bytes); }
    void Add(std::string_view text);
    StringList Build() &&;

   private:
    std::string bytes_;
    size_t count_ = 0;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return current_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }

   private:
    friend class StringList;
    // At the item whose length starts at `at`; `at == end` is past the last one.
    const_iterator(const char* at, const char* end);
    void Decode();

    const char* at_ = nullptr;
    const char* end_ = nullptr;
    std::string_view current_;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;

  StringList() = default;
  StringList(std::initializer_list<std::string_view> texts);  // NOLINT

  size_t size() const { return packed_ ? packed_->count : 0; }
  // The bytes of the texts and their lengths together.
  size_t packed_bytes() const { return packed_ ? packed_->bytes.size() : 0; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const;
  const_iterator end() const;

  friend bool operator==(const StringList& a, const StringList& b);

 private:
  struct Packed {
    std::string bytes;
    size_t count = 0;
  };

  std::shared_ptr<const Packed> packed_;
};

// With the rules of the std::vector<std::string> decoder: null leaves the target as it
// was, a null item is an empty text, and an item of another kind is an error (the first
// one is returned once the whole list is read).
Error DecodeJSON(const JsonValue& value, StringList* out);
// A list that may be absent: null leaves the target as it was, a failing list too.
Error DecodeJSON(const JsonValue& value, std::optional<StringList>* out);
// The texts in their order, each one once, when the list holds at most `max_distinct`
// different texts; otherwise (or without repeats) the list itself. What it holds beside
// the result is bounded by `max_distinct`.
StringList WithoutRepeats(const StringList& list, size_t max_distinct);
// The JSON array of the texts, as compact raw text: no tree node per item.
JsonValue ToJSON(const StringList& list);
// The same, or null for an absent list.
JsonValue ToJSON(const std::optional<StringList>& list);

}  // namespace util
