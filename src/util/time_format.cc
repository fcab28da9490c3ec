/*
 * Breaks a point in time into local calendar fields and writes such fields as text for logs, dates
 * and records. The formatters convert no time zones: an offset they print is the one stored beside
 * the fields.
 */
#include "util/time_format.h"

#include <fmt/format.h>

#include <ctime>

namespace util {
namespace {

// "+0530", "-0330": sign, hours and minutes; seconds of historical offsets are cut.
std::string FormatOffset(int offset_seconds) {
  // The sign is taken off first, so division and remainder work on a non-negative number: -12,600
  // gives 210 minutes and "-0330".
  const char sign = offset_seconds < 0 ? '-' : '+';
  const int minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  return fmt::format("{}{:02d}{:02d}", sign, minutes / 60, minutes % 60);
}

std::string FormatDateTime(const CivilTime& t, char date_separator, char time_separator) {
  return fmt::format("{:04d}{}{:02d}{}{:02d}{}{:02d}:{:02d}:{:02d}", t.year, date_separator,
                     t.month, date_separator, t.day, time_separator, t.hour, t.minute, t.second);
}

}  // namespace

CivilTime LocalCivilTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  // std::tm counts years from 1900 and months from 0, hence the two additions.
  return CivilTime{
      .year = local.tm_year + 1900,
      .month = local.tm_mon + 1,
      .day = local.tm_mday,
      .hour = local.tm_hour,
      .minute = local.tm_min,
      .second = local.tm_sec,
      .utc_offset_seconds = static_cast<int>(local.tm_gmtoff),
  };
}

std::string FormatLogTime(const CivilTime& time) {
  return FormatDateTime(time, '-', ' ') + " " + FormatOffset(time.utc_offset_seconds);
}

std::string FormatDate(const CivilTime& time) {
  return fmt::format("{:04d}-{:02d}-{:02d}", time.year, time.month, time.day);
}

std::string FormatStdLogPrefix(const CivilTime& time) {
  return FormatDateTime(time, '/', ' ') + " ";
}

std::string FormatRecordTime(const CivilTime& time) {
  // Only an offset of exactly 0 becomes "Z"; one of 30 seconds gives "+0000".
  const std::string zone =
      time.utc_offset_seconds == 0 ? std::string("Z") : FormatOffset(time.utc_offset_seconds);
  return FormatDateTime(time, '-', 'T') + zone;
}

}  // namespace util
