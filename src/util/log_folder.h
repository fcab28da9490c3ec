// The files of the process log's folder: their names ("<local date>-control-<n>.log")
// and the bound on what they hold together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace util {

// The numbers a day's log files take, from 1.
constexpr int kMaxLogFileSequence = 999;

// "<date>-control-<sequence>.log".
std::string LogFileName(std::string_view date, int sequence);

// The date and sequence of a name LogFileName makes: a calendar date written
// "YYYY-MM-DD" and a number from 1 to kMaxLogFileSequence without leading zeros. None for
// any other name ("-control-007.log", "0000-99-99-control-1.log"), which is not a log
// file of ours.
struct LogFileNameParts {
  std::string date;
  int sequence = 0;
};
std::optional<LogFileNameParts> ParseLogFileName(std::string_view name);

// Where the log's next file goes for `date`: the first free name of the day. When every
// name is taken, the last one while it is a file with room below `max_file_size` (lines
// are appended to it); else the day's file written longest ago, which is begun afresh
// under its name (`kept_longest`, this start's first file, only when no other is left),
// so that a day that runs out of names still rolls over. Only when no name of the day
// is a regular file is the last name given as it is.
struct NextLogFile {
  std::string path;
  bool begin_afresh = false;
};
NextLogFile ChooseLogFile(const std::string& directory, std::string_view date,
                          int64_t max_file_size, std::string_view kept_longest);

// Removes log files of `directory` (only names LogFileName makes), oldest written first,
// until those left hold at most `max_bytes` together; the file at `kept_longest` (the
// first file of this start, whose start-up lines say most) goes only after all the
// others. Files whose names are not the logger's are left alone and not counted. Returns
// the failures; a file that cannot be removed does not stop the others. A folder that
// cannot be read is left as it is.
std::vector<Error> PruneLogFolder(const std::string& directory, int64_t max_bytes,
                                  std::string_view kept_longest);

}  // namespace util
