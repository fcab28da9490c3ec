// Small text helpers shared across the process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// One code point decoded from the front of `text`, and its width in bytes. An empty
// text, a byte that does not start a valid sequence, a cut-off or overlong sequence, a
// surrogate and a value past U+10FFFF all give U+FFFD with a width of 1, so that callers
// step over each bad byte on its own.
struct Rune {
  char32_t code_point;
  size_t width;
};
Rune DecodeRune(std::string_view text);

// True for the code points of the Unicode White_Space property: the ASCII controls
// \t \n \v \f \r, the space, NEL, NBSP, U+1680, U+2000..U+200A, the line and paragraph
// separators, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t rune);

// `text` without leading and trailing Unicode white space. The text is read as UTF-8;
// a byte that does not start a valid sequence is never white space, so trimming stops
// at it. The result is a view into `text`.
std::string_view TrimSpace(std::string_view text);

// `text` without leading and trailing bytes that occur in `cutset` ("\n" strips line
// feeds only).
std::string_view TrimChars(std::string_view text, std::string_view cutset);

// ASCII letters lowered; every other byte, UTF-8 included, is kept as it is.
std::string ToLowerAscii(std::string_view text);
char ToLowerAscii(char c);

// Equal when the texts differ only in the case of ASCII letters.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace util
