/*
 * Turns strings and numbers into JSON text and back at the byte level. Functions append to a
 * caller's string or return a value, and the one thing kept between calls is a C locale for
 * reading numbers. AppendJsonString walks its input once, copying unescaped runs in bulk and
 * passing non-ASCII bytes to DecodeRune. ParseJsonNumber expects text that has passed
 * IsJsonNumber, since strtod accepts forms that JSON does not, and it does not report where
 * reading stopped.
 */
#include "util/json_text.h"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace util::json_internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(char32_t code_point, std::string* out) {
  out->append("\\u");
  out->push_back(kHex[(code_point >> 12) & 0xF]);
  out->push_back(kHex[(code_point >> 8) & 0xF]);
  out->push_back(kHex[(code_point >> 4) & 0xF]);
  out->push_back(kHex[code_point & 0xF]);
}

// Created on first use and kept for the life of the process. It is null if newlocale fails, so the
// caller has to check before using it.
locale_t CLocale() {
  // Number texts must not depend on the process locale's decimal separator.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

// Surrogates and values above U+10FFFF are replaced first, so the branches below see only
// encodable code points. U+20AC takes the three-byte branch: 0xE0 | 0x2, 0x80 | 0x02, 0x80 | 0x2C,
// giving E2 82 AC.
void AppendUtf8(char32_t code_point, std::string* out) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    code_point = kReplacementChar;
  }
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

void AppendJsonString(std::string_view text, std::string* out) {
  // Room for the text and two quotes; escapes may still make the string grow.
  out->reserve(out->size() + text.size() + 2);
  out->push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Plain bytes only advance `i`. They are copied as one run when an escape or the end is
      // reached, so each branch that writes an escape must first flush from `start` and then move
      // `start` past the input it replaced.
      const bool plain = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
      if (plain) {
        ++i;
        continue;
      }
      out->append(text.substr(start, i - start));
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          // Other control characters and the HTML-sensitive "<", ">" and "&".
          AppendUnicodeEscape(c, out);
      }
      start = ++i;
      continue;
    }
    const Rune rune = DecodeRune(text.substr(i));
    // The width tells a bad byte from a genuine U+FFFD in the input, which is three bytes wide and
    // is copied unchanged.
    if (rune.width == 1 && rune.code_point == kReplacementChar) {
      out->append(text.substr(start, i - start));
      out->append("\\ufffd");
      start = ++i;
      continue;
    }
    if (rune.code_point == 0x2028 || rune.code_point == 0x2029) {
      // Valid JSON but line terminators in JavaScript source.
      out->append(text.substr(start, i - start));
      AppendUnicodeEscape(rune.code_point, out);
      i += rune.width;
      start = i;
      continue;
    }
    i += rune.width;
  }
  // Flushes the last run; when the text ended in an escape, `start` equals its size and this
  // appends nothing.
  out->append(text.substr(start));
  out->push_back('"');
}

std::string FormatJsonNumber(double value) {
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Zero is excluded so that it prints as "0" rather than in scientific form.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  std::string text(buffer, result.ptr);
  if (exponent) {
    // Exponents carry no leading zero: "1e-07" becomes "1e-7".
    const size_t n = text.size();
    // Positive exponents start at 21 and need no trimming. In "1e-07" n is 5, so the zero at index
    // 3 goes; in "1e-100" the character at n - 4 is '-', so nothing is removed.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  return text;
}

bool IsJsonNumber(std::string_view text) {
  size_t i = 0;
  const auto digit = [&](size_t at) {
    return at < text.size() && text[at] >= '0' && text[at] <= '9';
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero must stand alone: for "01" the scan stops at index 1, short of the end, and the
  // final comparison gives false.
  if (text[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == text.size();
}

double ParseJsonNumber(const std::string& text, bool* out_of_range) {
  // strtod leaves errno alone on success, so an old ERANGE would otherwise be taken for this
  // call's. ERANGE covers both directions, hence the infinity test: "1e400" sets `out_of_range`,
  // "1e-400" does not.
  errno = 0;
  const locale_t locale = CLocale();
  const double value = locale != static_cast<locale_t>(nullptr)
                           ? strtod_l(text.c_str(), nullptr, locale)
                           : std::strtod(text.c_str(), nullptr);
  // Underflow is no failure: the literal simply reads as (nearly) zero.
  *out_of_range = errno == ERANGE && std::isinf(value);
  return value;
}

size_t EndOfJsonString(std::string_view text, size_t begin) {
  size_t i = begin;
  while (i < text.size()) {
    i = text.find_first_of("\"\\", i);
    if (i == std::string_view::npos) return text.size();
    if (text[i] == '"') return i + 1;
    i += 2;  // an escape and the character it escapes
  }
  return text.size();
}

}  // namespace util::json_internal
