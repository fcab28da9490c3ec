// Ordering of version texts such as "1.2.10", "v1.2" or "2024.01-beta3".
#pragma once

#include <string_view>

namespace util {

// -1 when `a` is the lower version, 0 when the texts are identical, 1 otherwise.
//
// Each text is read as its runs of decimal digits, each run a 64-bit integer (a run
// too large for that counts as 0). The runs are compared in step; when the shorter
// list is a prefix of the longer one, a shorter `a` is lower. Texts with the same
// numbers that still differ ("1.02" and "1.2", "v1.2" and "1.2", or a longer `a`)
// are ordered by their bytes.
int VersionCompare(std::string_view a, std::string_view b);

// True when `a` is a lower version than `b`.
bool VersionLessThan(std::string_view a, std::string_view b);

}  // namespace util
