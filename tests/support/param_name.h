// Names for the cases of table tests, so that ctest and --gtest_filter show what a case
// holds rather than its index in the table.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace testsupport {

// `text` as a part of a test name, which may hold only letters, digits and "_": runs of
// letters and digits are kept, every other byte becomes a word of its own ("Dot",
// "Star", ...; "X" and two hex digits for bytes without one), spaces only part words,
// and the parts are joined by "_": "request.*" gives "request_Dot_Star", "not found"
// gives "not_found". An empty text gives "Empty".
inline std::string TestNameOf(std::string_view text) {
  static constexpr std::pair<char, std::string_view> kWords[] = {
      {'.', "Dot"},          {'*', "Star"},  {'-', "Dash"},   {'_', "Underscore"},
      {'~', "Tilde"},        {'+', "Plus"},  {'/', "Slash"},  {':', "Colon"},
      {'!', "Bang"},         {'(', "Open"},  {')', "Close"},  {'[', "OpenBracket"},
      {']', "CloseBracket"}, {'^', "Caret"}, {'$', "Dollar"}, {'"', "Quote"},
  };
  const auto is_alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  std::string name;
  bool part_open = false;  // the last byte added continues a run of letters and digits
  const auto begin_part = [&name] {
    if (!name.empty()) name.push_back('_');
  };
  for (const char c : text) {
    if (is_alnum(c)) {
      if (!part_open) begin_part();
      name.push_back(c);
      part_open = true;
      continue;
    }
    part_open = false;
    if (c == ' ') continue;
    begin_part();
    std::string_view word;
    for (const auto& [byte, byte_word] : kWords) {
      if (byte == c) word = byte_word;
    }
    if (word.empty()) {
      name += fmt::format("X{:02X}", static_cast<unsigned char>(c));
    } else {
      name += word;
    }
  }
  return name.empty() ? "Empty" : name;
}

// `text` in double quotes on one line, for a case's description: printable ASCII as it
// is, quotes and backslashes escaped, every other byte as "\xHH".
inline std::string QuotedBytes(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (byte >= 0x20 && byte < 0x7f) {
      quoted.push_back(c);
    } else {
      quoted += fmt::format("\\x{:02X}", byte);
    }
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace testsupport
