// Running a helper program by name and arguments, never through a shell, with its
// output captured. Failures read as the rest of the system expects them:
// `exec: "name": executable file not found in $PATH`, "exit status N".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace sysutil {

struct ProcessOptions {
  // Written to the program's standard input, which is then closed.
  std::string stdin_data;
  // The program's whole environment as "NAME=value" entries; the program is looked up on
  // the PATH given here. Unset: the program inherits this process's environment.
  std::optional<std::vector<std::string>> environment;
};

struct ProcessOutput {
  std::string stdout_data;
  std::string stderr_data;
  // Empty when the program ran and exited with status 0; otherwise why it did not
  // ("exit status 2", "signal: killed", or the reason it could not be started).
  util::Error error;
};

// Starts `program` with `args` (not including the program name), feeds it the input,
// drains both outputs until they close and then waits for it. Output gathered before
// a failure is kept.
ProcessOutput RunProcess(std::string_view program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// The full path of `program` as the PATH of `environment` (or of this process when
// unset) finds it; a name with a slash is taken as it is.
util::Result<std::string> LookPath(std::string_view program,
                                   const std::optional<std::vector<std::string>>& environment);

}  // namespace sysutil
