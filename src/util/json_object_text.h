// A JSON object from outside kept as its compact text: an object of many small members
// costs about its own size, where a tree or a table costs a node, a key and a value for
// every member. It is read member by member in key order, the last of duplicate keys
// winning, as the table it stands for would be (util/json_members.h reads the members).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace util {

class JsonObjectText {
 public:
  JsonObjectText() = default;
  // `object` must be one JSON object in compact form, as EncodeJSON writes it.
  explicit JsonObjectText(std::string object);

  // True for an object without members.
  bool empty() const { return object_.empty(); }
  // The object's compact text; "" when it has no members.
  const std::string& text() const { return object_; }

  // The offsets of the members in key order (the byte order of the keys as read), the last
  // of duplicate keys only. Sorting costs four bytes a member beside the text, and a while
  // for a long object: callers that hold a lock do it first.
  Result<std::vector<uint32_t>> MembersInKeyOrder() const;
  // Calls `each` with those offsets in that order; an error from `each` ends the walk and is
  // returned.
  Error ForEachMember(const std::function<Error(uint32_t offset)>& each) const;

  friend Error DecodeJSON(const JsonValue& value, JsonObjectText* out);
  friend bool operator==(const JsonObjectText&, const JsonObjectText&) = default;

 private:
  std::string object_;
};

// Null leaves the target as it was; an object (a whole tree, or raw text as a shaped
// parse keeps it) is taken; anything else is an error, as a table's decoder answers.
Error DecodeJSON(const JsonValue& value, JsonObjectText* out);

}  // namespace util
