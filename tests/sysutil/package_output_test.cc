/*
 * Checks how the text printed by apt and yum is turned into package versions and into install
 * progress. The version tests feed in a whole output and expect the installed and the latest
 * version, or an error that says which is missing. The progress tests are a table run through one
 * parameterised body, where the last valid mark in the output wins and a default for the tool
 * fills in when there is none.
 */
#include "sysutil/package_output.h"

#include <gtest/gtest.h>

#include <ostream>

namespace sysutil {
namespace {

// The candidate line ends in a space that must not become part of the version, and the version
// table repeats the number without being a source for it.
constexpr char kAptPolicy[] =
    "kuv:\n"
    "  Installed: 1.4.2\n"
    "  Candidate: 1.5.0~rc1 \n"
    "  Version table:\n"
    "     1.5.0~rc1 500\n";

constexpr char kYumInfo[] =
    "Installed Packages\n"
    "Name         : kuv\n"
    "Version      : 1.9.0\n"
    "Release      : 1\n"
    "Version      : 1.10.0\n"
    "Available Packages\n"
    "Name         : kuv\n"
    "Version      : 1.10.2\n"
    "Version      : 1.10.10\n"
    "Version      : 1.10.9\n";

TEST(ParsePackageVersionTest, ReadsInstalledAndLatest) {
  util::Result<AgentPackageVersion> apt = ParsePackageVersion(PackageTool::kApt, kAptPolicy);
  ASSERT_TRUE(apt.ok()) << apt.error().Message();
  EXPECT_EQ(apt->current, "1.4.2");
  EXPECT_EQ(apt->latest, "1.5.0~rc1");

  // The highest by rpm ordering, not the last or the textually largest.
  util::Result<AgentPackageVersion> yum = ParsePackageVersion(PackageTool::kYum, kYumInfo);
  ASSERT_TRUE(yum.ok()) << yum.error().Message();
  EXPECT_EQ(yum->current, "1.10.0");
  EXPECT_EQ(yum->latest, "1.10.10");
}

TEST(ParsePackageVersionTest, ReportsWhatIsMissing) {
  struct Case {
    PackageTool tool;
    const char* output;
    const char* want;
  };
  // The current version is looked for first, so empty apt output reports that one although both
  // are missing. Yum output with no "Available Packages" heading, or with two, is a format error.
  // The "Installed Packages" heading is not required: the last row lacks it and still gets as far
  // as the missing available version.
  const Case cases[] = {
      {PackageTool::kApt, "kuv:\n  Candidate: 1.0\n", "current version not found"},
      {PackageTool::kApt, "kuv:\n  Installed: 1.0\n", "latest version not found"},
      {PackageTool::kApt, "", "current version not found"},
      {PackageTool::kYum, "Installed Packages\nVersion : 1.0\n", "invalid yum info format"},
      {PackageTool::kYum, "Available Packages\nAvailable Packages\n", "invalid yum info format"},
      {PackageTool::kYum, "Installed Packages\nAvailable Packages\nVersion : 2\n",
       "no installed versions found"},
      {PackageTool::kYum, "Version : 1\nAvailable Packages\n", "no available versions found"},
  };
  for (const Case& c : cases) {
    util::Result<AgentPackageVersion> version = ParsePackageVersion(c.tool, c.output);
    ASSERT_FALSE(version.ok()) << c.output;
    EXPECT_EQ(version.error().Message(), c.want) << c.output;
  }
}

struct ProgressCase {
  const char* name;
  PackageTool tool;
  const char* output;
  // This flag is both an argument of the call and the value expected back; the two numbers below
  // are expectations only.
  bool done;
  int64_t current;
  int64_t total;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// messages instead of the raw bytes of the struct.
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class ParseInstallStatusTest : public testing::TestWithParam<ProgressCase> {};

TEST_P(ParseInstallStatusTest, ReadsTheLastProgressMark) {
  const ProgressCase& c = GetParam();
  const AgentInstallStatus status = ParseInstallStatus(c.tool, c.output, c.done);
  EXPECT_EQ(status.current, c.current);
  EXPECT_EQ(status.total, c.total);
  EXPECT_EQ(status.done, c.done);
  // The log is the complete output, not just the part in which the mark was found.
  EXPECT_EQ(status.log, c.output);
}

// An apt percentage counts only at the start of a line, after blanks: " 47% [Working]" gives 47,
// while "Progress: [ 80%]" gives nothing. With no mark the total is 100 for apt and 2 for yum, and
// the current value is 0, or the total when done is set. The 23-digit yum total does not fit in 64
// bits, so that step is treated as no mark and ends as 2 of 2.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseInstallStatusTest,
    testing::Values(
        ProgressCase{"AptLastPercent", PackageTool::kApt, "Reading\n 12%\n 47% [Working]\nx\n",
                     false, 47, 100},
        ProgressCase{"AptPercentMidLineIgnored", PackageTool::kApt, "Progress: [ 80%]\n", false, 0,
                     100},
        ProgressCase{"AptNothingNotDone", PackageTool::kApt, "Reading package lists\n", false, 0,
                     100},
        ProgressCase{"AptNothingDone", PackageTool::kApt, "", true, 100, 100},
        ProgressCase{"YumLastStep", PackageTool::kYum,
                     "  Preparing :            1/1\n  Installing : kuv-1.2-1.x86_64   1/2\n", false,
                     1, 2},
        ProgressCase{"YumTotalFromOutput", PackageTool::kYum,
                     "  Upgrading : kuv   3/4 \n  Cleanup : kuv   4/4\n\n", false, 4, 4},
        ProgressCase{"YumNothingNotDone", PackageTool::kYum, "Resolving dependencies\n", false, 0,
                     2},
        ProgressCase{"YumNothingDone", PackageTool::kYum, "Complete!\n", true, 2, 2},
        ProgressCase{"YumNumberTooLargeFallsBack", PackageTool::kYum,
                     " 1/99999999999999999999999\n", true, 2, 2}),
    [](const testing::TestParamInfo<ProgressCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sysutil
