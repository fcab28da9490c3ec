/*
 * Checks the ordering of rpm version texts with a table of pairs. Each pair is compared in both
 * directions by one parameterised test.
 */
#include "sysutil/rpm_version.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/param_name.h"

namespace sysutil {
namespace {

struct VersionOrder {
  const char* a;
  const char* b;
  int order;
};

void PrintTo(const VersionOrder& c, std::ostream* os) { *os << c.a << " vs " << c.b; }

class CompareRPMVersionsTest : public testing::TestWithParam<VersionOrder> {};

TEST_P(CompareRPMVersionsTest, OrdersBothWays) {
  const VersionOrder& c = GetParam();
  EXPECT_EQ(CompareRPMVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  // Swapping the arguments must flip the sign, which catches a rule applied to only one side; for
  // equal pairs both results are 0.
  EXPECT_EQ(CompareRPMVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
}

// Digit runs compare by value, so 1.00010 beats 1.9, even at 23 digits, which no 64-bit integer
// holds. Separators only split: "1..2" equals "1.2". A tilde sorts before the end of the text, so
// "1.0~rc1" is below "1.0", and a number beats letters.
INSTANTIATE_TEST_SUITE_P(
    Table, CompareRPMVersionsTest,
    testing::Values(VersionOrder{"1.0", "1.0", 0}, VersionOrder{"1.10", "1.9", 1},
                    VersionOrder{"1.0", "1.0~rc1", 1}, VersionOrder{"1.0a", "1.0", 1},
                    VersionOrder{"2", "b", 1}, VersionOrder{"1.0", "1-0", 0},
                    VersionOrder{"1.0.0", "1.0", 1}, VersionOrder{"1.0~beta", "1.0", -1},
                    VersionOrder{"01", "1", 0}, VersionOrder{"1.0~rc1", "1.0~rc2", -1},
                    VersionOrder{"1.0~~", "1.0~", -1}, VersionOrder{"abc", "abd", -1},
                    VersionOrder{"B", "a", -1},  // letters compare as bytes
                    VersionOrder{"1.00010", "1.9", 1},
                    VersionOrder{"12345678901234567890123", "12345678901234567890122", 1},
                    VersionOrder{"", "0", -1}, VersionOrder{"1..2", "1.2", 0},
                    VersionOrder{"1.2.3-4.el9", "1.2.3-10.el9", -1}),
    [](const testing::TestParamInfo<VersionOrder>& info) {
      // GoogleTest requires unique names here, so both sides go in.
      return testsupport::TestNameOf(info.param.a) + "_Vs_" + testsupport::TestNameOf(info.param.b);
    });

}  // namespace
}  // namespace sysutil
