/*
 * Turns the command line into Flags and those into the Config that the control object starts from.
 * ParseFlags walks the arguments, checks each name against the kFlags table and passes the value
 * to SetFlag, which stores text as given and sends the port through ParseInteger. The first
 * failure ends the walk, and nothing is printed here: message and usage travel back in the
 * outcome. MakeConfig is a separate step, meant for an outcome of kind kRun.
 */
#include "control/flags.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <optional>

#include "util/json.h"
#include "util/path.h"

namespace control {
namespace {

struct FlagInfo {
  const char* name;
  const char* kind;  // as the usage shows the value's type
  const char* help;
  // Shown as written, quotes included. The default that takes effect is the initializer in Flags,
  // so the two have to be changed together.
  const char* default_text;
};

// A new row also needs a branch in SetFlag; without one the flag would be accepted and its value
// dropped.
constexpr FlagInfo kFlags[] = {
    {"d", "string", "Working directory", "\"data\""},
    {"m", "string", "Mode: Either 'dev', 'devs' or 'prod'", "\"prod\""},
    {"p", "int", "Port to listen on or 0 for any", "0"},
    {"s", "string", "Static directory", "\"static\""},
};

// tolower is undefined for negative values other than EOF, which a plain char may hold, hence the
// cast to unsigned char.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Underscores may only separate digits (a base prefix counts as one), and only when the
// text carries its base.
bool UnderscoresOK(std::string_view s) {
  // Holds the class of the previous character. "0x_1f" passes because the prefix counts as a
  // digit; "1__2" fails at the second underscore, and "1_" fails at the final test.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed 64-bit integer in decimal, or with a base prefix: "0x" hexadecimal, "0o" or a
// bare leading "0" octal, "0b" binary. Failures: "parse error", "value out of range".
std::optional<std::string> ParseInteger(std::string_view text, int64_t* out) {
  const std::string kSyntax = "parse error";
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kSyntax;
  int base = 10;
  if (s[0] == '0' && s.size() >= 2) {
    const char prefix = Lower(s[1]);
    // A bare leading zero means octal, so "010" gives 8 and "08" is a parse error. A lone "0" does
    // not get here and stays decimal.
    base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : prefix == 'b' ? 2 : 8;
    s.remove_prefix(prefix == 'x' || prefix == 'o' || prefix == 'b' ? 2 : 1);
  }
  // The check gets the whole text, not `s`: for "0x_1f" `s` is already "_1f", which would be
  // refused for its leading underscore.
  if (s.find('_') != std::string_view::npos && !UnderscoresOK(text)) return kSyntax;
  uint64_t magnitude = 0;
  bool any_digit = false;
  bool overflow = false;
  for (const char c : s) {
    if (c == '_') continue;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters map to 10 through 35 whatever the base; the comparison with `base` below then
      // refuses those that do not belong, such as "e" (14) in a decimal number.
      digit = Lower(c) - 'a' + 10;
    } else {
      return kSyntax;
    }
    if (digit >= base) return kSyntax;
    any_digit = true;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. Overflow is only
    // noted, so that a bad character further on is still reported as a parse error.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / base) {
      overflow = true;
    } else {
      magnitude = magnitude * base + digit;
    }
  }
  // Reached without a digit when only a prefix was given, as in "0x".
  if (!any_digit) return kSyntax;
  // The negative side reaches one further: "-9223372036854775808" has magnitude 2^63 and fits, the
  // same digits without the sign do not. Negating in unsigned arithmetic avoids signed overflow
  // for that value.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || magnitude > limit) return std::string("value out of range");
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return std::nullopt;
}

// Sets one flag; the failure is the whole message.
std::optional<std::string> SetFlag(Flags* flags, const std::string& name,
                                   const std::string& value) {
  if (name == "m") {
    flags->mode = value;
  } else if (name == "d") {
    flags->data = value;
  } else if (name == "s") {
    flags->static_directory = value;
  } else if (name == "p") {
    // ParseInteger writes the port only on success, so a refused value leaves the earlier one in
    // place.
    if (std::optional<std::string> err = ParseInteger(value, &flags->port)) {
      return fmt::format("invalid value {} for flag -{}: {}", util::Quote(value), name, *err);
    }
  }
  return std::nullopt;
}

bool IsDefined(const std::string& name) {
  for (const FlagInfo& flag : kFlags) {
    if (name == flag.name) return true;
  }
  return false;
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string text = fmt::format("Usage of {}:\n", program);
  for (const FlagInfo& flag : kFlags) {
    text += fmt::format("  -{} {}\n    \t{} (default {})\n", flag.name, flag.kind, flag.help,
                        flag.default_text);
  }
  return text;
}

FlagsOutcome ParseFlags(const std::vector<std::string>& args, const std::string& program) {
  FlagsOutcome outcome;
  // Flags set before the failure stay in the returned outcome; `kind` tells the caller not to use
  // them.
  const auto fail = [&](std::string message) {
    outcome.kind = FlagsOutcome::Kind::kError;
    outcome.message = std::move(message);
    outcome.usage = Usage(program);
    return outcome;
  };
  // The header has no increment because a flag uses up one argument ("-p=80") or two ("-p 80").
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // "-" alone and anything without a leading dash end the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--"
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    std::optional<std::string> value;
    // Only the first "=" splits: "-d=a=b" gives the value "a=b". "-d=" gives an empty value, which
    // differs from no value and does not take the next argument.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Help is looked for only among undefined names, so a table row named "h" would take
    // precedence over it.
    if (!IsDefined(name)) {
      if (name == "h" || name == "help") {
        outcome.kind = FlagsOutcome::Kind::kHelp;
        outcome.usage = Usage(program);
        return outcome;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      // The next argument is taken whatever it looks like: "-d -m" sets the data folder to "-m".
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    // A flag given twice is simply set again, so the last value holds.
    if (std::optional<std::string> err = SetFlag(&outcome.flags, name, *value)) {
      return fail(*err);
    }
  }
  return outcome;
}

Config MakeConfig(const Flags& flags) {
  Config config;
  config.development = flags.mode == "dev" || flags.mode == "devs";
  config.browse = flags.mode == "devs";
  config.address = fmt::format("127.0.0.1:{}", flags.port);
  config.directory_data = flags.data;
  config.directory_swagger = util::JoinPath(flags.static_directory, "swagger");
  config.directory_openapi = util::JoinPath(flags.static_directory, "openapi");
  config.directory_index = util::JoinPath(flags.static_directory, "index.html");
  return config;
}

}  // namespace control
