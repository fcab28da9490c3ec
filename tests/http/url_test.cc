/*
 * Checks the URL helpers and the loopback host check against literal inputs and expected results;
 * the tests share no state and need no server.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include "http/host_check.h"

namespace http {
namespace {

TEST(PercentDecodeTest, DecodesEscapesAndPlusOnlyWhereAsked) {
  EXPECT_EQ(PercentDecode("a%20b%2Fc", false), "a b/c");
  EXPECT_EQ(PercentDecode("%2e%2E", false), "..");
  EXPECT_EQ(PercentDecode("a+b", false), "a+b");
  EXPECT_EQ(PercentDecode("a+b%2B", true), "a b+");
  // One bad escape fails the whole string: "a%g1" gives nullopt rather than "a" or the text
  // unchanged.
  for (const char* broken : {"%", "%2", "%zz", "a%g1"}) {
    EXPECT_EQ(PercentDecode(broken, false), std::nullopt) << broken;
  }
}

TEST(ParseQueryTest, KeepsOrderAndSkipsBrokenPairs) {
  const QueryValues values =
      ParseQuery("limit=2&limit=3&offset=&flag&sp=+2&enc=%2B2&bad=%zz&x;y=1&&");
  // "offset=" and "flag" both give an empty value, while "bad=%zz", "x;y=1" and the empty pieces
  // between ampersands leave no entry.
  const QueryValues expected = {{"limit", "2"}, {"limit", "3"}, {"offset", ""},
                                {"flag", ""},   {"sp", " 2"},   {"enc", "+2"}};
  EXPECT_EQ(values, expected);
}

TEST(PathEscapeTest, EscapesWhatCannotStandInAPath) {
  EXPECT_EQ(PathEscape("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
  EXPECT_EQ(PathEscape("name-1.2_~"), "name-1.2_~");
}

TEST(IsLoopbackHostTest, AcceptsLoopbackNamesOnTheBoundPortOnly) {
  struct Case {
    const char* host;
    bool allowed;
  };
  // The host may stand without a port, but once a colon follows, the port must be exactly 5000:
  // "localhost:" fails as "localhost:5001" would.
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:5000", true},
      {"localhost", true},
      {"LocalHost:5000", true},
      {"[::1]", true},
      {"[::1]:5000", true},
      {"127.0.0.1:5001", false},
      {"localhost:", false},
      {"localhost:50x", false},
      {"evil.example", false},
      {"evil.example:5000", false},
      {"localhost.evil.example", false},
      {"127.0.0.2", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host, 5000), c.allowed) << c.host;
  }
}

}  // namespace
}  // namespace http
