/*
 * Trims, lowers and compares text held as raw bytes. White space is trimmed one UTF-8 code point
 * at a time from either end, while the other helpers work byte by byte. Each decoded step is at
 * least one byte wide, malformed input included, so the trimming loops come to an end.
 */
#include "util/strings.h"

#include <cstddef>

namespace util {
namespace {

constexpr char32_t kInvalidRune = 0xFFFD;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the UTF-8 sequence that ends `text`, with the same rule for malformed input.
Rune DecodeLastRune(std::string_view text) {
  const size_t end = text.size();
  // A sequence is at most four bytes long: look back for its lead byte.
  const size_t limit = end >= 4 ? end - 4 : 0;
  // The text must not be empty, or `end - 1` wraps around; TrimSpace tests for that before each
  // call.
  size_t start = end - 1;
  while (start > limit && IsContinuation(static_cast<unsigned char>(text[start]))) --start;
  const Rune decoded = DecodeRune(text.substr(start));
  // The sequence found must reach exactly to the end. For "a" and a stray 0x80 the search goes
  // back to the "a", whose width of 1 falls short of 2, so the last byte alone is invalid.
  if (start + decoded.width != end) return {kInvalidRune, 1};
  return decoded;
}

}  // namespace

Rune DecodeRune(std::string_view text) {
  const Rune invalid{kInvalidRune, 1};
  if (text.empty()) return invalid;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  // The allowed range of the second byte depends on the first, which is what rules out
  // overlong forms, surrogates and code points past U+10FFFF.
  size_t width;
  unsigned char low = 0x80, high = 0xBF;
  char32_t code_point;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    code_point = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    code_point = b0 & 0x0F;
    // E0 80 80 would be an overlong U+0000, and ED A0 80 the surrogate U+D800.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    code_point = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return invalid;
  }
  if (text.size() < width) return invalid;
  const auto b1 = static_cast<unsigned char>(text[1]);
  if (b1 < low || b1 > high) return invalid;
  // Each later byte adds its low six bits: E2 80 83 goes from 0x2 to 0x80 to 0x2003.
  code_point = (code_point << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < width; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!IsContinuation(b)) return invalid;
    code_point = (code_point << 6) | (b & 0x3F);
  }
  return {code_point, width};
}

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
    const Rune first = DecodeRune(text);
    if (!IsUnicodeSpace(first.code_point)) break;
    text.remove_prefix(first.width);
  }
  while (!text.empty()) {
    const Rune last = DecodeLastRune(text);
    if (!IsUnicodeSpace(last.code_point)) break;
    text.remove_suffix(last.width);
  }
  return text;
}

std::string_view TrimChars(std::string_view text, std::string_view cutset) {
  const size_t first = text.find_first_not_of(cutset);
  // With nothing left, the result is an empty view at the end of `text`.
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
  // Lowering keeps the length, so texts of different lengths cannot match; the test also keeps
  // `b[i]` in bounds.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace util
