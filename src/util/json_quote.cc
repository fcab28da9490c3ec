/*
 * Renders text between double quotes with unprintable content made visible. Quote decodes one code
 * point at a time and either copies it, writes a short escape or hands it to AppendEscape. The
 * result is for reading and is not JSON, which has no `\x`, `\a`, `\v` or `\U` escapes.
 */
#include "util/json.h"
#include "util/json_text.h"

namespace util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points shown as escapes: controls, spaces other than U+0020, format characters
// and non-characters, so that a quoted text never hides what it holds.
bool IsPrintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x061C || c == 0x1680 || c == 0x180E) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  return true;
}

void AppendEscape(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->append("\\x");
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 0xF]);
    return;
  }
  const int digits = c > 0xFFFF ? 8 : 4;
  out->append(digits == 8 ? "\\U" : "\\u");
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHex[(c >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const json_internal::Rune rune = json_internal::DecodeRune(text.substr(i));
    const char32_t c = rune.code_point;
    // The width tells a bad byte from a genuine U+FFFD in the text, which is three bytes long and
    // goes through the switch below.
    if (rune.width == 1 && c == json_internal::kReplacementChar) {
      // A byte that is not UTF-8 is shown as that byte.
      const auto byte = static_cast<unsigned char>(text[i]);
      out.append("\\x");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (IsPrintable(c)) {
          out.append(text.substr(i, rune.width));
        } else {
          AppendEscape(c, &out);
        }
    }
    i += rune.width;
  }
  out.push_back('"');
  return out;
}

}  // namespace util
