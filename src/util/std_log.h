// The process-wide standard text log: lines of libraries and framework code that have
// no logger of their own. Each line is "2006/01/02 15:04:05 " (local time) followed by
// the message and a line feed. It goes to standard error until an output is set; the
// control object points it at its logger so that these lines reach the log file too.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace util {

// Receives one whole line per call and returns the count of bytes it took.
using StdLogOutput = std::function<Result<size_t>(std::string_view line)>;

// Makes `output` the destination of the standard text log and returns the previous
// one. An empty function restores standard error.
StdLogOutput SetStdLogOutput(StdLogOutput output);

// Writes one line: the time prefix, `message`, and a line feed unless `message`
// already ends with one. Lines of concurrent callers never interleave. A failure of the
// output is dropped: there is nowhere left to report it.
void StdLogPrint(std::string_view message);

template <typename... Args>
void StdLogPrintf(fmt::format_string<Args...> format, Args&&... args) {
  StdLogPrint(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace util
