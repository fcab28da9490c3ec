// Byte-level pieces shared by the JSON writer, the scanner and Quote: UTF-8 decoding
// with the replacement rules of the system's JSON, string escaping and number forms.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/strings.h"

namespace util::json_internal {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The decoder of util/strings.h: invalid or cut-off sequences, overlong forms and
// surrogates decode as U+FFFD with a width of 1, so that every bad byte is replaced on
// its own.
using util::DecodeRune;
using util::Rune;

void AppendUtf8(char32_t code_point, std::string* out);

// Appends `text` as a JSON string, quotes included: "<", ">", "&", U+2028 and U+2029
// as \u escapes, control characters as \n \r \t or \u00XX, invalid UTF-8 as \ufffd.
void AppendJsonString(std::string_view text, std::string* out);

// The index just past the closing quote of the string whose contents start at `begin`
// (just after its opening quote), in text already known to be valid JSON; the end of
// `text` when it is cut off.
size_t EndOfJsonString(std::string_view text, size_t begin);

// The shortest text that reads back as `value`, in plain decimal form unless the
// magnitude is below 1e-6 or from 1e21 ("1e+21", "1e-7"). `value` must be finite.
std::string FormatJsonNumber(double value);

// True when `text` is exactly one JSON number (RFC 8259 grammar).
bool IsJsonNumber(std::string_view text);

// The number's value; out-of-range literals give an infinity (overflow) or zero
// (underflow), as strtod does.
double ParseJsonNumber(const std::string& text, bool* out_of_range);

}  // namespace util::json_internal
