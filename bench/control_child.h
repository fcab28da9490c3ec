// The built control program started as a user starts it, for the benchmarks that
// measure the whole process: its own folder as working directory and HOME (its data in
// "<folder>/data"), standard error discarded and standard output on a pipe.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace benchchild {

// A started control process with its standard output on a pipe.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& directory) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    std::vector<char*> argv{const_cast<char*>(KUV_CONTROL_BINARY)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string home = "HOME=" + directory;
    const std::string path =
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "");
    // Allocator tunables pass through, so that settings can be compared without a build.
    const std::string tunables =
        std::string("GLIBC_TUNABLES=") +
        (std::getenv("GLIBC_TUNABLES") ? std::getenv("GLIBC_TUNABLES") : "");
    std::vector<char*> envp{const_cast<char*>(home.c_str()), const_cast<char*>(path.c_str()),
                            const_cast<char*>(tunables.c_str()), nullptr};
    if (::posix_spawn(&pid_, KUV_CONTROL_BINARY, &actions, nullptr, argv.data(), envp.data()) !=
        0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() { ::close(out_); }

  // Reads until the first line feed and returns the line; aborts when none comes.
  std::string ReadAddressLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    std::abort();
  }

  pid_t pid() const { return pid_; }

  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Signal(int signal) const { ::kill(pid_, signal); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A fresh folder under /tmp.
inline std::string TempFolder() {
  char pattern[] = "/tmp/kuv-control-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  return pattern;
}

}  // namespace benchchild
