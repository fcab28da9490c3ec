// The process logger: every line goes to standard error and to a log file in the
// data directory's "logs" folder, named "<local date>-control-<n>.log". A file is
// replaced by the next free name once it has reached 64,000,000 bytes (a day that has
// taken all its names begins its oldest file again), and every start of the process
// begins a new file. Before a new file is begun, the files written
// longest ago are removed (this start's first file last) until the folder has room for
// it within kMaxFolderBytes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/log_folder.h"

namespace util {

struct LoggerOptions {
  // Where the standard error copy of each line is written.
  int stderr_fd = STDERR_FILENO;
  // The clock for line times and file dates; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

class Logger {
 public:
  static constexpr int64_t kMaxFileSize = 64'000'000;
  static constexpr int kMaxFileSequence = kMaxLogFileSequence;
  // The most the folder's log files hold together (eight full files), the current one
  // included. A script that logs in a loop writes tens of megabytes a second, and it
  // starts again with every start of the process: without a bound it fills the disk,
  // and then every change of the library fails for want of space. Eight files keep the
  // previous starts' logs and this start's first lines, which say most about a fault.
  static constexpr int64_t kMaxFolderBytes = 8 * kMaxFileSize;
  // The most of one message, or of one line of the bytes given to `Write`, that reaches
  // the log; the rest of that line is left out and counted ("... (N bytes more)"). A
  // line has to stay readable and the log's growth has to follow the number of events,
  // not the size of what a peer or a script managed to put into one of them.
  static constexpr size_t kMaxLineBytes = 64 * 1024;

  // Only NewLogger can make one.
  class Passkey {
    friend Result<std::shared_ptr<Logger>> NewLogger(const std::string&, bool, LoggerOptions);
    Passkey() = default;
  };
  Logger(Passkey, std::string directory, bool development, LoggerOptions options);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // One line each: "2006-01-02 15:04:05 -0700 LEVEL message\n", the message trimmed of
  // white space at both ends and cut at kMaxLineBytes. Failures are reported on standard error,
  // never thrown.
  void Err(const util::Error& err);   // ERROR, the error's message
  void Warn(const util::Error& err);  // WARN , the error's message
  void Error(std::string_view message);
  void Warning(std::string_view message);
  void Info(std::string_view message);
  // Written only in development mode.
  void Debug(std::string_view message);

  // Writes `bytes`, one or more lines, unchanged to both destinations, so that other
  // writers' lines (the standard text log, the web server's request log) keep their own
  // format; only the bytes of a line past kMaxLineBytes are left out, so every line of a
  // batch reaches the log. Returns the count of bytes given, or "failed to reopen log
  // files: ..." (nothing written) or "failed to write: ..." when a destination refused
  // them.
  Result<size_t> Write(std::string_view bytes);

  // Closes the current file. The logger stays usable: the next line finds the file
  // unusable and opens the next free one.
  void Close();

  const std::string& directory() const { return directory_; }
  bool development() const { return development_; }

 private:
  // An open log file; after Close only its path is left.
  class File {
   public:
    File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File() { Close(); }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    void Close();

   private:
    int fd_;
    std::string path_;
  };

  friend Result<std::shared_ptr<Logger>> NewLogger(const std::string&, bool, LoggerOptions);

  void Log(std::string_view message, std::string_view level);
  // The rotation step; `mu_` must be held.
  util::Error ReopenLogFiles();
  // Makes room for a new file within kMaxFolderBytes; `mu_` must be held. Failures are
  // reported on standard error: the log goes on without the room.
  void PruneFolder();
  // Writes to standard error and then to the file, each on its own, so that one
  // refusing destination does not cost the other its copy. Returns every failure.
  std::vector<util::Error> WriteToDestinations(std::string_view bytes);
  // For failures of the logger itself, straight to standard error.
  void ReportToStandardError(std::string_view text, const util::Error& cause);

  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;
  const std::string directory_;
  const bool development_;
  const int stderr_fd_;
  const std::function<std::chrono::system_clock::time_point()> now_;
  std::optional<File> file_;  // none until the first file was opened
  std::string first_path_;    // this start's first file; empty until it was opened
};

// Creates `directory` (and missing parents) and opens the first log file of this run.
Result<std::shared_ptr<Logger>> NewLogger(const std::string& directory, bool development,
                                          LoggerOptions options = {});

}  // namespace util
