// Tables keyed by text that can be searched with a string_view, without building a
// std::string for every lookup.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace util {

template <typename T>
using StringMap = std::map<std::string, T, std::less<>>;

}  // namespace util
