// Finding every match of an RE2 expression with its groups and positions.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <string_view>
#include <vector>

namespace sysutil {

struct RegexMatch {
  size_t begin = 0;  // offset of the whole match in the text
  size_t end = 0;
  // groups[0] is the whole match; a group that took no part is unset.
  std::vector<std::optional<std::string_view>> groups;
};

// Non-overlapping matches from left to right; `^` and `$` see the whole text around
// each search, so multi-line anchors hold at every position.
std::vector<RegexMatch> FindAllMatches(const RE2& re, std::string_view text);

}  // namespace sysutil
