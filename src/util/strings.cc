#include "util/strings.h"

#include <cstddef>
#include <cstdint>

namespace util {
namespace {

constexpr char32_t kInvalidRune = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t size;
};

// Decodes the UTF-8 sequence at the start of `text`. Malformed input (a stray
// continuation byte, a truncated or overlong sequence, a surrogate, a value past
// U+10FFFF) gives kInvalidRune with a size of one byte, so callers step over it.
DecodedRune DecodeRune(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  size_t size;
  char32_t rune;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    size = 2, rune = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3, rune = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4, rune = lead & 0x07, min = 0x10000;
  } else {
    return {kInvalidRune, 1};
  }
  if (text.size() < size) return {kInvalidRune, 1};
  for (size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kInvalidRune, 1};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {kInvalidRune, 1};
  }
  return {rune, size};
}

// Decodes the UTF-8 sequence that ends `text`, with the same rule for malformed input.
DecodedRune DecodeLastRune(std::string_view text) {
  const size_t end = text.size();
  // A sequence is at most four bytes long: look back for its lead byte.
  const size_t limit = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > limit && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  const DecodedRune decoded = DecodeRune(text.substr(start));
  if (start + decoded.size != end) return {kInvalidRune, 1};
  return decoded;
}

}  // namespace

bool IsUnicodeSpace(char32_t rune) {
  switch (rune) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune first = DecodeRune(text);
    if (!IsUnicodeSpace(first.rune)) break;
    text.remove_prefix(first.size);
  }
  while (!text.empty()) {
    const DecodedRune last = DecodeLastRune(text);
    if (!IsUnicodeSpace(last.rune)) break;
    text.remove_suffix(last.size);
  }
  return text;
}

std::string_view TrimChars(std::string_view text, std::string_view cutset) {
  const size_t first = text.find_first_not_of(cutset);
  if (first == std::string_view::npos) return text.substr(text.size());
  const size_t last = text.find_last_not_of(cutset);
  return text.substr(first, last - first + 1);
}

char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string ToLowerAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ToLowerAscii(c);
  return lowered;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace util
