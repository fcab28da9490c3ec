/*
 * Checks how a civil time is written as a log time, a record time, a log prefix and a date, and
 * how a time point becomes a civil time in the local zone. The formatting cases pass the offset in
 * directly and need no zone. The conversion cases change TZ for the whole process, so their
 * fixture saves and restores it.
 */
#include "util/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

namespace util {
namespace {

struct FormatCase {
  int offset_seconds;
  std::string log_time;
  std::string record_time;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.offset_seconds << " s"; }

class TimeFormatTest : public testing::TestWithParam<FormatCase> {};

// Month, day and time fields are single digits to show the zero padding. The log prefix and the
// date carry no offset, so they are the same for all cases.
TEST_P(TimeFormatTest, FormatsWithOffset) {
  const FormatCase& c = GetParam();
  const CivilTime time{.year = 2024,
                       .month = 3,
                       .day = 9,
                       .hour = 7,
                       .minute = 5,
                       .second = 3,
                       .utc_offset_seconds = c.offset_seconds};
  EXPECT_EQ(FormatLogTime(time), c.log_time);
  EXPECT_EQ(FormatRecordTime(time), c.record_time);
  EXPECT_EQ(FormatStdLogPrefix(time), "2024/03/09 07:05:03 ");
  EXPECT_EQ(FormatDate(time), "2024-03-09");
}

// The sign applies to the whole offset: -12600 s is 3 h 30 min west, written -0330. 1050 s is 17
// min 30 s, written +0017. Only the record time writes a zero offset as Z.
INSTANTIATE_TEST_SUITE_P(
    Offsets, TimeFormatTest,
    testing::Values(FormatCase{0, "2024-03-09 07:05:03 +0000", "2024-03-09T07:05:03Z"},
                    FormatCase{19800, "2024-03-09 07:05:03 +0530", "2024-03-09T07:05:03+0530"},
                    FormatCase{-12600, "2024-03-09 07:05:03 -0330", "2024-03-09T07:05:03-0330"},
                    // Less than an hour west still carries the minus sign.
                    FormatCase{-1800, "2024-03-09 07:05:03 -0030", "2024-03-09T07:05:03-0030"},
                    // Seconds of a historical offset are dropped.
                    FormatCase{1050, "2024-03-09 07:05:03 +0017", "2024-03-09T07:05:03+0017"},
                    FormatCase{50400, "2024-03-09 07:05:03 +1400", "2024-03-09T07:05:03+1400"}),
    [](const testing::TestParamInfo<FormatCase>& info) {
      // The written offset, "-0330" as "Minus0330".
      const std::string& time = info.param.log_time;
      // Test names cannot hold '+' or '-', so the sign becomes a word.
      return (info.param.offset_seconds < 0 ? "Minus" : "Plus") + time.substr(time.size() - 4);
    });

// Runs with TZ set to a POSIX zone rule (no zone database needed), restoring it after.
class LocalZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    // Copied, because a later setenv may invalidate the pointer. An empty optional means TZ was
    // not set, which differs from set but empty.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library read TZ again; otherwise the test's zone could stay in force.
    tzset();
  }
  static void UseZone(const char* rule) {
    setenv("TZ", rule, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, ConvertsWithZoneAndDaylightSaving) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // POSIX rules count hours west of UTC as positive, so -5:30 lies east: 23:00 plus 5:30 is 04:30
  // the next day.
  UseZone("XST-5:30");
  // 1970-01-01 23:00:00 UTC is the next day in this zone.
  EXPECT_EQ(FormatLogTime(LocalCivilTime(system_clock::time_point(seconds(82800)))),
            "1970-01-02 04:30:00 +0530");

  // Daylight saving runs from the second Sunday in March to the first Sunday in November, so July
  // is at -4 hours and January at -5.
  UseZone("EST5EDT,M3.2.0,M11.1.0");
  // 2024-07-01 12:00:00 UTC and 2024-01-15 12:00:00 UTC.
  EXPECT_EQ(FormatRecordTime(LocalCivilTime(system_clock::time_point(seconds(1719835200)))),
            "2024-07-01T08:00:00-0400");
  EXPECT_EQ(FormatRecordTime(LocalCivilTime(system_clock::time_point(seconds(1705320000)))),
            "2024-01-15T07:00:00-0500");

  UseZone("UTC0");
  EXPECT_EQ(FormatRecordTime(LocalCivilTime(system_clock::time_point(seconds(1705320000)))),
            "2024-01-15T12:00:00Z");
}

}  // namespace
}  // namespace util
