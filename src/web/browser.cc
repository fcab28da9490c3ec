#include "web/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "sysutil/process.h"

extern char** environ;

namespace web {

util::Error StartURLOpener(const std::string& program, const std::string& url) {
  util::Result<std::string> path = sysutil::LookPath(program, std::nullopt);
  if (!path.ok()) return path.error();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()),
                             nullptr};
  pid_t pid = 0;
  const int err = posix_spawn(&pid, path->c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) return util::OSError("fork/exec " + *path, err);
  // The opener may outlive the server; the thread holds nothing but the pid.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace web
