/*
 * Orders two version texts by cutting each into runs of letters, runs of digits and single tildes,
 * then comparing them pairwise until a pair differs. If all shared pairs tie, the first leftover
 * segment decides. Separators leave no segment, so "1.0" and "1_0" compare equal.
 */
#include "sysutil/rpm_version.h"

#include <algorithm>
#include <vector>

namespace sysutil {
namespace {

enum class SegmentKind { kLetters, kDigits, kTilde };

struct Segment {
  SegmentKind kind;
  std::string_view text;
};

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A change between letters and digits also ends a run: "1.0rc2" becomes "1", "0", "rc", "2". The
// segments are views into `version`.
std::vector<Segment> Split(std::string_view version) {
  std::vector<Segment> segments;
  size_t i = 0;
  while (i < version.size()) {
    const char c = version[i];
    if (c == '~') {
      segments.push_back({SegmentKind::kTilde, version.substr(i, 1)});
      ++i;
    } else if (IsLetter(c) || IsDigit(c)) {
      const bool letters = IsLetter(c);
      size_t end = i;
      while (end < version.size() && (letters ? IsLetter(version[end]) : IsDigit(version[end]))) {
        ++end;
      }
      segments.push_back(
          {letters ? SegmentKind::kLetters : SegmentKind::kDigits, version.substr(i, end - i)});
      i = end;
    } else {
      ++i;
    }
  }
  return segments;
}

int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

int CompareSegments(const Segment& a, const Segment& b) {
  const bool a_tilde = a.kind == SegmentKind::kTilde;
  const bool b_tilde = b.kind == SegmentKind::kTilde;
  // Tildes are settled before the kinds are compared, since the next line would rank letters and a
  // tilde as lower whichever side they stood on.
  if (a_tilde || b_tilde) return a_tilde == b_tilde ? 0 : (a_tilde ? -1 : 1);
  if (a.kind != b.kind) return a.kind == SegmentKind::kDigits ? 1 : -1;
  if (a.kind == SegmentKind::kDigits) {
    std::string_view x = a.text;
    std::string_view y = b.text;
    while (!x.empty() && x.front() == '0') x.remove_prefix(1);
    while (!y.empty() && y.front() == '0') y.remove_prefix(1);
    // Without leading zeros the longer number is the larger, so no conversion is needed and long
    // runs cannot overflow: "010" against "9" is two digits against one, hence higher.
    if (x.size() != y.size()) return x.size() > y.size() ? 1 : -1;
    return Sign(x.compare(y));
  }
  return Sign(a.text.compare(b.text));
}

}  // namespace

int CompareRPMVersions(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  const std::vector<Segment> sa = Split(a);
  const std::vector<Segment> sb = Split(b);
  const size_t common = std::min(sa.size(), sb.size());
  for (size_t i = 0; i < common; ++i) {
    if (const int order = CompareSegments(sa[i], sb[i]); order != 0) return order;
  }
  if (sa.size() == sb.size()) return 0;
  // The longer version wins ("1.0.1" over "1.0") unless its first extra segment is a tilde.
  if (sa.size() > sb.size()) return sa[common].kind == SegmentKind::kTilde ? -1 : 1;
  return sb[common].kind == SegmentKind::kTilde ? 1 : -1;
}

}  // namespace sysutil
