/*
 * Checks how a command line becomes settings, in process and without starting a program.
 * ParseFlags gets the arguments without the program name, which is passed separately, and the
 * outcome's kind decides what is checked next: the flags of a run, the message and usage of an
 * error, or the usage alone for help. MakeConfig then turns Flags into the address, folders and
 * mode switches of a Config. The tests share no state, and each table row is a separate call.
 */
#include "control/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace control {
namespace {

using testing::HasSubstr;
using Kind = FlagsOutcome::Kind;

TEST(FlagsTest, ValuesFollowTheFlagOrAnEqualsSign) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
  };
  // The empty first row pins the defaults, which show through in later rows wherever a flag is not
  // given. One dash or two makes no difference: "--p=9" sets the port just as "-p 9" would.
  // Arguments left after the flags end are no error: with "-p 5 serve -m dev" the port is 5, the
  // mode stays "prod" and the outcome is still a run.
  const Case cases[] = {
      {{}, {"prod", 0, "data", "static"}},
      {{"-m", "dev", "-p", "8080", "-d", "/tmp/x", "-s", "web"}, {"dev", 8080, "/tmp/x", "web"}},
      {{"-m=devs", "--p=9", "--d", "d2"}, {"devs", 9, "d2", "static"}},
      // A value may itself begin with a dash, and may be empty after "=".
      {{"-d", "-weird", "-s="}, {"prod", 0, "-weird", ""}},
      // The last of a repeated flag wins.
      {{"-p", "1", "-p", "2"}, {"prod", 2, "data", "static"}},
      // "--", "-" and the first argument that is not a flag end the flags.
      {{"-p", "3", "--", "-x"}, {"prod", 3, "data", "static"}},
      {{"-p", "4", "-", "-x"}, {"prod", 4, "data", "static"}},
      {{"-p", "5", "serve", "-m", "dev"}, {"prod", 5, "data", "static"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const FlagsOutcome outcome = ParseFlags(c.args, "kuv-control");
    ASSERT_EQ(outcome.kind, Kind::kRun) << outcome.message;
    EXPECT_EQ(outcome.flags.mode, c.want.mode);
    EXPECT_EQ(outcome.flags.port, c.want.port);
    EXPECT_EQ(outcome.flags.data, c.want.data);
    EXPECT_EQ(outcome.flags.static_directory, c.want.static_directory);
  }
}

TEST(FlagsTest, PortsTakeBasePrefixesSignsAndDigitSeparators) {
  // A leading 0 alone means octal, so "017" is 1*8+7 = 15, the same as "0o17". An underscore may
  // also follow the base prefix, as in "0x_ff". The whole int64 range parses, since no limit to
  // real port numbers is applied here.
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 0},
      {"8080", 8080},
      {"+7", 7},
      {"-1", -1},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const FlagsOutcome outcome = ParseFlags({"-p", text}, "kuv-control");
    ASSERT_EQ(outcome.kind, Kind::kRun) << outcome.message;
    EXPECT_EQ(outcome.flags.port, want);
  }
}

TEST(FlagsTest, MalformedCommandLinesNameTheFaultAndCarryTheUsage) {
  // Faults in a known or unknown flag name it with one dash and without its value, however it was
  // typed: "--verbose=1" is reported as -verbose. Bad syntax quotes the argument whole. "08" fails
  // because the leading 0 selects octal, which has no digit 8. 9223372036854775808 is INT64_MAX +
  // 1, well formed but too large, hence its different message.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-p", "1", "--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-m"}, "flag needs an argument: -m"},
      {{"-d", "x", "--s"}, "flag needs an argument: -s"},
      {{"-p", "abc"}, R"(invalid value "abc" for flag -p: parse error)"},
      {{"-p="}, R"(invalid value "" for flag -p: parse error)"},
      {{"-p", "08"}, R"(invalid value "08" for flag -p: parse error)"},
      {{"-p", "0x"}, R"(invalid value "0x" for flag -p: parse error)"},
      {{"-p", "1__0"}, R"(invalid value "1__0" for flag -p: parse error)"},
      {{"-p", "10_"}, R"(invalid value "10_" for flag -p: parse error)"},
      {{"-p", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -p: value out of range)"},
      {{"---m", "dev"}, "bad flag syntax: ---m"},
      {{"-=dev"}, "bad flag syntax: -=dev"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    const FlagsOutcome outcome = ParseFlags(args, "kuv-control");
    ASSERT_EQ(outcome.kind, Kind::kError);
    EXPECT_EQ(outcome.message, message);
    EXPECT_EQ(outcome.usage, Usage("kuv-control"));
  }
}

TEST(FlagsTest, HelpIsAskedWithHOrHelpAndStopsAtOnce) {
  // In the last row the undefined -x would give an error if parsing went on past -h.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"-help=yes"}, {"-m", "dev", "-h", "-x"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const FlagsOutcome outcome = ParseFlags(args, "kuv-control");
    EXPECT_EQ(outcome.kind, Kind::kHelp);
    EXPECT_EQ(outcome.usage, Usage("kuv-control"));
  }
}

TEST(FlagsTest, UsageListsEveryFlagWithItsHelpAndDefault) {
  const std::string usage = Usage("/opt/kuv/kuv-control");
  EXPECT_THAT(usage, testing::StartsWith("Usage of /opt/kuv/kuv-control:\n"));
  // String defaults are shown in quotes, the integer one bare.
  for (const char* line :
       {"  -m string\n    \tMode: Either 'dev', 'devs' or 'prod' (default \"prod\")\n",
        "  -p int\n    \tPort to listen on or 0 for any (default 0)\n",
        "  -d string\n    \tWorking directory (default \"data\")\n",
        "  -s string\n    \tStatic directory (default \"static\")\n"}) {
    EXPECT_THAT(usage, HasSubstr(line));
  }
}

TEST(FlagsTest, ConfigFollowsTheModeExactly) {
  struct Case {
    const char* mode;
    bool development;
    bool browse;
  };
  // The match is case-sensitive, and an unknown or empty mode is not refused but gives the same
  // switches as "prod".
  for (const Case& c :
       {Case{"prod", false, false}, Case{"dev", true, false}, Case{"devs", true, true},
        Case{"DEV", false, false}, Case{"Devs", false, false}, Case{"", false, false},
        Case{"staging", false, false}}) {
    SCOPED_TRACE(c.mode);
    const Config config = MakeConfig({c.mode, 0, "data", "static"});
    EXPECT_EQ(config.development, c.development);
    EXPECT_EQ(config.browse, c.browse);
  }
}

TEST(FlagsTest, ConfigJoinsTheStaticFolderAndKeepsTheDataFolderAsGiven) {
  // The static folder's trailing slash is not doubled in the joined paths, while the data folder
  // keeps its dots and slash.
  const Config config = MakeConfig({"prod", 40321, "./rel/../data/", "/srv/static/"});
  EXPECT_EQ(config.address, "127.0.0.1:40321");
  EXPECT_EQ(config.directory_data, "./rel/../data/");
  EXPECT_EQ(config.directory_swagger, "/srv/static/swagger");
  EXPECT_EQ(config.directory_openapi, "/srv/static/openapi");
  EXPECT_EQ(config.directory_index, "/srv/static/index.html");
  EXPECT_EQ(MakeConfig({"prod", -1, "data", "static"}).address, "127.0.0.1:-1");
}

}  // namespace
}  // namespace control
