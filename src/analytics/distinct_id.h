// Ids of analytics sessions.
#pragma once

#include <string>

#include "util/error.h"

namespace analytics {

// A version-4 UUID in lower-case text form (8-4-4-4-12 hexadecimal digits), or the
// failure of the generator.
util::Result<std::string> NewUUIDv4();

// 36 letters from a-z and A-Z drawn with a pseudo-random source: the stand-in id when
// no UUID can be had.
std::string RandomLetters36();

}  // namespace analytics
