// The members of a JSON object kept as compact text (a raw value as the parser keeps it),
// read in place: a long object from outside can be sorted and written out again at about
// the cost of its text, where a tree costs a node, a key and a value for every member.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace util {

// Calls `each` with where every member of `object` begins (the opening quote of its key),
// in order, keeping none of them; an error from `each` ends the walk and is returned. Fails
// as the parser does unless `object` is one JSON object in compact form (no white space
// outside strings), or when it is 4 GiB or more.
Error ForEachJsonMember(std::string_view object, const std::function<Error(uint32_t offset)>& each);
// Where the members of `object` begin (the opening quote of each key), in order. Fails
// as the parser does unless `object` is one JSON object in compact form (no white space
// outside strings), or when it is 4 GiB or more.
Result<std::vector<uint32_t>> JsonMemberOffsets(std::string_view object);

// The key of the member at `offset`, as written between its quotes (escapes included).
std::string_view JsonMemberRawKey(std::string_view object, uint32_t offset);
// The same key with its escapes resolved, as the parser reads it.
std::string JsonMemberKey(std::string_view object, uint32_t offset);
// The text of the member's value.
std::string_view JsonMemberValue(std::string_view object, uint32_t offset);

// Compares two members' keys as the parser reads them (byte order of the resolved text):
// below, at or above zero as `a`'s key sorts before, with or after `b`'s. Cheap when
// neither key holds an escape or a byte above ASCII.
int JsonMemberKeyCompare(std::string_view object, uint32_t a, uint32_t b);

// Appends the member as the writer writes a key and a value read from compact text:
// strings (the key among them) with their escapes resolved and written in the system's
// form, anything else as it stands.
void AppendJsonMember(std::string_view object, uint32_t offset, std::string* out);

}  // namespace util
