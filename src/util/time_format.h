// The text forms of wall-clock time used in log lines, log file names, the standard
// text log and analytics records.
#pragma once

#include <chrono>
#include <string>

namespace util {

// A moment as a calendar date and clock time in some zone, with that zone's offset
// east of UTC.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int utc_offset_seconds = 0;
};

// `time` in the process's local time zone (TZ, else the system's zone).
CivilTime LocalCivilTime(std::chrono::system_clock::time_point time);

// "2006-01-02 15:04:05 -0700": the time of a log line.
std::string FormatLogTime(const CivilTime& time);
// "2006-01-02": the date in log file names.
std::string FormatDate(const CivilTime& time);
// "2006/01/02 15:04:05 ": the prefix of the standard text log, trailing space included.
std::string FormatStdLogPrefix(const CivilTime& time);
// "2006-01-02T15:04:05Z" when the offset is zero, else "2006-01-02T15:04:05-0700": the
// time of analytics records.
std::string FormatRecordTime(const CivilTime& time);

}  // namespace util
