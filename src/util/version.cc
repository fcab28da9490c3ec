/*
 * Orders version texts by the numbers in them. Each text is first cut into its digit runs, all
 * other characters acting only as separators; the two number lists then decide, and the raw bytes
 * are consulted only when the lists do not.
 */
#include "util/version.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace util {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A run of digits as a 64-bit integer; a value past the range reads as 0 so that a
// garbled number never outranks a real one.
int64_t ParseRun(std::string_view digits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (const char c : digits) {
    const int digit = c - '0';
    // Tested before multiplying, since signed overflow is undefined: 922337203685477580 may still
    // take a 7, but an 8 makes the run 0.
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// "2024.01-beta3" gives {2024, 1, 3}; a text without digits gives an empty list.
std::vector<int64_t> VersionNumbers(std::string_view text) {
  std::vector<int64_t> numbers;
  size_t i = 0;
  while (i < text.size()) {
    if (!IsDigit(text[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    numbers.push_back(ParseRun(text.substr(start, i - start)));
  }
  return numbers;
}

}  // namespace

int VersionCompare(std::string_view a, std::string_view b) {
  const std::vector<int64_t> a_numbers = VersionNumbers(a);
  const std::vector<int64_t> b_numbers = VersionNumbers(b);
  const size_t common = std::min(a_numbers.size(), b_numbers.size());
  for (size_t i = 0; i < common; ++i) {
    // Compared as numbers, so "1.10" ranks above "1.9".
    if (a_numbers[i] != b_numbers[i]) return a_numbers[i] < b_numbers[i] ? -1 : 1;
  }
  if (a_numbers.size() < b_numbers.size()) return -1;
  if (a == b) return 0;
  return a < b ? -1 : 1;
}

bool VersionLessThan(std::string_view a, std::string_view b) { return VersionCompare(a, b) < 0; }

}  // namespace util
