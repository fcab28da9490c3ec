// The control process started as a user starts it: its own working directory and
// environment, standard output on a pipe the test reads, standard error into a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace control {

class ChildProcess {
 public:
  // Starts `program` with `args` in `directory`, with exactly `environment`; standard
  // error goes to `stderr_path`.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& directory, const std::vector<std::string>& environment,
               const std::string& stderr_path);
  // Kills the process if it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of standard output without its line feed; nullopt at its end or when
  // nothing whole arrived in time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Everything written to standard output after the lines read so far, up to its end.
  std::string ReadRest(std::chrono::milliseconds timeout);
  void Signal(int signal) const;
  // The exit status, or nullopt when the process has not ended in time (or ended by a
  // signal: -signal is returned then).
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  // Reads what is there, waiting at most until `deadline`; false at the end of output.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace control
