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

// "<date>-control-<sequence>.log".
std::string LogFileName(std::string_view date, int sequence);

// The date and sequence of a name LogFileName makes; none for any other name.
struct LogFileNameParts {
  std::string date;
  int sequence = 0;
};
std::optional<LogFileNameParts> ParseLogFileName(std::string_view name);

// Removes log files of `directory` (only names LogFileName makes), oldest written first,
// until those left hold at most `max_bytes` together; the file at `kept_longest` (the
// first file of this start, whose start-up lines say most) goes only after all the
// others. Files whose names are not the logger's are left alone and not counted. Returns
// the failures; a file that cannot be removed does not stop the others. A folder that
// cannot be read is left as it is.
std::vector<Error> PruneLogFolder(const std::string& directory, int64_t max_bytes,
                                  std::string_view kept_longest);

}  // namespace util
