// Identifiers the engine makes up: letters of "abcdefghijklmnop", one for each byte read
// from the secure random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// `length` letters; installer ids have 16, the ids of unsigned extensions 32.
Result<std::string> RandomID(size_t length);

// The form of the extension ids the system makes: 32 letters from "a" to "p".
bool IsExtensionID(std::string_view id);

}  // namespace util
