#include "util/version.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/param_name.h"

namespace util {
namespace {

struct VersionCase {
  std::string a;
  std::string b;
  int want;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << '"' << c.a << "\" vs \"" << c.b << '"';
}

class VersionCompareTest : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionCompareTest, Orders) {
  const VersionCase& c = GetParam();
  EXPECT_EQ(VersionCompare(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
  EXPECT_EQ(VersionLessThan(c.a, c.b), c.want < 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionCompareTest,
    testing::Values(
        // Empty and digit-free texts fall back to byte order.
        VersionCase{"", "", 0}, VersionCase{"", "1", -1}, VersionCase{"1", "", 1},
        VersionCase{"abc", "abd", -1}, VersionCase{"abd", "abc", 1}, VersionCase{"beta", "beta", 0},
        // Numbers, not text, decide.
        VersionCase{"1.2", "1.10", -1}, VersionCase{"1.10", "1.2", 1},
        VersionCase{"2.0", "10.0", -1}, VersionCase{"1.2.3", "1.2.3", 0},
        // A shorter list that is a prefix of the other.
        VersionCase{"1.0", "1.0.1", -1}, VersionCase{"1.0.1", "1.0", 1},
        // Same numbers and count, different bytes.
        VersionCase{"1.02", "1.2", -1}, VersionCase{"1.2", "1.02", 1},
        VersionCase{"v1.2", "1.2", 1}, VersionCase{"1.2", "v1.2", -1},
        VersionCase{"1..2", "1.2", -1},
        // Any run of non-digits separates; a longer a with an equal prefix goes by bytes.
        VersionCase{"1-2_3", "1.2.4", -1}, VersionCase{"1.0.0", "1.0a", -1},
        // 64-bit range: the largest value reads exactly, one past it reads as 0.
        VersionCase{"9223372036854775807", "9223372036854775806", 1},
        VersionCase{"9223372036854775808", "1", -1},
        VersionCase{"99999999999999999999.5", "0.4", 1},
        VersionCase{"00000000000000000000000000001", "2", -1}),
    [](const testing::TestParamInfo<VersionCase>& info) {
      return testsupport::TestNameOf(info.param.a) + "_Vs_" + testsupport::TestNameOf(info.param.b);
    });

}  // namespace
}  // namespace util
