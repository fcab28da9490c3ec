// Percent-decoding of request targets and query strings, with the rules browsers and
// curl expect: "+" is a space in query values only, and a broken escape is an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Decodes %XX escapes; nullopt for a "%" not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space);

// Escapes what may not stand in a path segment as it is (for links in folder listings).
std::string PathEscape(std::string_view text);

using QueryValues = std::vector<std::pair<std::string, std::string>>;

// The key/value pairs of a query string in their order. Pairs with a broken escape or a
// ";" are skipped, as the usual servers do; a key without "=" has an empty value.
QueryValues ParseQuery(std::string_view query);

}  // namespace http
