/*
 * Gathers the machine id, the uname fields, the processor count and the host name from files, a
 * helper program and system calls. GetMachineInfo depends on uname and fails with it, while the
 * processor count and host name fall back to 1 and to an empty string. The machine id is read
 * separately, from the first of two files that can be read.
 */
#include "sysutil/machine_info.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>
#include <vector>

#include "util/file.h"
#include "util/json.h"
#include "util/strings.h"

namespace sysutil {
namespace {

// uname is run with input on its standard input; some environments have answered that
// with "broken pipe" in its output. Trying again helps, but never for ever.
constexpr int kUnameTries = 5;
// With five runs at most there are up to four pauses, so GetMachineInfo can hold its caller for
// about two seconds.
constexpr auto kUnameRetryDelay = std::chrono::milliseconds(500);

std::string TrimMachineID(std::string_view text) {
  return std::string(util::TrimSpace(util::TrimChars(text, "\n")));
}

// Works on a copy of the options, so the caller's environment is used but its `stdin_data` is
// replaced.
ProcessOutput RunUname(const ProcessOptions& process) {
  ProcessOptions options = process;
  options.stdin_data = "some input";
  return RunProcess("uname", {"-srio"}, options);
}

// Neighbouring spaces give empty pieces: "a  b" becomes "a", "", "b". Empty text gives one empty
// piece, so the result has at least one element.
std::vector<std::string> SplitAtSpaces(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(' ', start);
    pieces.push_back(
        text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return pieces;
}

}  // namespace

util::Result<std::string> GetMachineID(const MachineIdFiles& files) {
  util::Result<std::string> content = util::ReadFile(files.dbus);
  if (!content.ok()) {
    content = util::ReadFile(files.etc);
    if (!content.ok()) return util::Wrap(content.error(), "failed to read dbus file");
  }
  return TrimMachineID(*content);
}

util::Result<MachineInfo> GetMachineInfo(const ProcessOptions& process) {
  ProcessOutput run = RunUname(process);
  for (int tries = 1;
       run.stdout_data.find("broken pipe") != std::string::npos && tries < kUnameTries; ++tries) {
    run = RunUname(process);
    std::this_thread::sleep_for(kUnameRetryDelay);
  }

  std::string output;
  // Dropping line feeds keeps the closing one out of the last field, which would otherwise be
  // "GNU/Linux" plus a line feed.
  for (char c : run.stdout_data) {
    if (c != '\n') output.push_back(c);
  }
  const std::vector<std::string> pieces = SplitAtSpaces(output);
  if (pieces.size() < 4) {
    // The process failure explains short output better than its text does, so it is reported
    // first.
    if (run.error) return run.error;
    return util::NewError("unexpected uname output: " + util::Quote(output));
  }
  if (run.error) return run.error;

  MachineInfo info;
  info.go_os = "linux";
  info.kernel = pieces[0];
  info.core = pieces[1];
  info.platform = pieces[2];
  info.os = pieces[3];
  info.cpus = CountCPUs();
  info.hostname = Hostname();
  return info;
}

int CountCPUs() {
  // Grow the mask until the kernel accepts it: machines may have more than CPU_SETSIZE.
  for (int size = CPU_SETSIZE; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> owner(set,
                                                                 [](cpu_set_t* s) { CPU_FREE(s); });
    const size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      return count > 0 ? count : 1;
    }
    // EINVAL means the mask was too small for the kernel, so the size doubles, from 1024 up to
    // 1048576; another failure would not be cured by a larger mask.
    if (errno != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

std::string Hostname() {
  // The zeroed array and the length of one less keep the name terminated even if it is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

}  // namespace sysutil
