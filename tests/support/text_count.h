// Counting what a log or a transcript holds.
#pragma once

#include <cstddef>
#include <string_view>

namespace testsupport {

// How often `part` occurs in `text`, overlapping occurrences included.
inline size_t CountOf(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace testsupport
