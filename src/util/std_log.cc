#include "util/std_log.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include "util/file.h"
#include "util/time_format.h"

namespace util {
namespace {

Result<size_t> WriteToStandardError(std::string_view line) {
  if (Error err = WriteAll(STDERR_FILENO, line, "/dev/stderr")) return err;
  return line.size();
}

struct StdLogState {
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu;
  StdLogOutput output;  // empty: standard error
};

StdLogState& State() {
  static StdLogState state;
  return state;
}

}  // namespace

StdLogOutput SetStdLogOutput(StdLogOutput output) {
  StdLogState& state = State();
  const std::lock_guard<std::mutex> lock(state.mu);
  std::swap(state.output, output);
  return output;
}

void StdLogPrint(std::string_view message) {
  std::string line = FormatStdLogPrefix(LocalCivilTime(std::chrono::system_clock::now()));
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');

  StdLogState& state = State();
  // Held across the write, as the output may be a plain stream that does not order
  // concurrent writers itself.
  const std::lock_guard<std::mutex> lock(state.mu);
  const Result<size_t> written = state.output ? state.output(line) : WriteToStandardError(line);
  (void)written;
}

}  // namespace util
