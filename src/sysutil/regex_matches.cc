/*
 * Collects each match of an expression by searching again from a moving position; the groups are
 * views into the caller's text, which must outlive the result.
 */
#include "sysutil/regex_matches.h"

namespace sysutil {

std::vector<RegexMatch> FindAllMatches(const RE2& re, std::string_view text) {
  std::vector<RegexMatch> matches;
  const int group_count = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(group_count);
  const re2::StringPiece subject(text.data(), text.size());
  size_t position = 0;
  // The bound is inclusive so that an empty match at the very end is still found: `$` on "ab"
  // matches at 2..2, position becomes 3 and the loop ends.
  while (position <= text.size() &&
         re.Match(subject, position, text.size(), RE2::UNANCHORED, pieces.data(), group_count)) {
    RegexMatch match;
    match.begin = static_cast<size_t>(pieces[0].data() - text.data());
    match.end = match.begin + pieces[0].size();
    for (const re2::StringPiece& piece : pieces) {
      if (piece.data() == nullptr) {
        match.groups.emplace_back(std::nullopt);
      } else {
        match.groups.emplace_back(std::string_view(piece.data(), piece.size()));
      }
    }
    // An empty match would be found again at the same place; step past it.
    position = match.end > match.begin ? match.end : match.end + 1;
    matches.push_back(std::move(match));
  }
  return matches;
}

}  // namespace sysutil
