#include "util/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "util/excerpt.h"
#include "util/file.h"
#include "util/log_folder.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/time_format.h"

namespace util {
namespace {

constexpr std::string_view kStandardErrorName = "/dev/stderr";

// Whether a line of `bytes` passes the line bound; only then is a copy made.
bool HasLongLine(std::string_view bytes) {
  if (bytes.size() <= Logger::kMaxLineBytes) return false;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = std::min(bytes.find('\n', start), bytes.size());
    if (end - start > Logger::kMaxLineBytes) return true;
    start = end + 1;
  }
  return false;
}

// Bytes given to Write with each line cut at the line bound. The line feeds survive the
// cuts: every line of a batch still reaches the log, and the next writer's line starts
// on a line of its own.
std::string BoundedLines(std::string_view bytes) {
  std::string bounded;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t found = bytes.find('\n', start);
    const size_t end = std::min(found, bytes.size());
    const std::string_view line = bytes.substr(start, end - start);
    if (line.size() > Logger::kMaxLineBytes) {
      bounded.append(Excerpt(line, Logger::kMaxLineBytes));
    } else {
      bounded.append(line);
    }
    if (found == std::string_view::npos) break;
    bounded.push_back('\n');
    start = end + 1;
  }
  return bounded;
}

}  // namespace

Logger::File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Logger::File& Logger::File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void Logger::File::Close() {
  // A failure to close loses nothing that a caller could still act on.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Logger::Logger(Passkey, std::string directory, bool development, LoggerOptions options)
    : directory_(std::move(directory)),
      development_(development),
      stderr_fd_(options.stderr_fd),
      now_(options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); }) {
}

Result<std::shared_ptr<Logger>> NewLogger(const std::string& directory, bool development,
                                          LoggerOptions options) {
  if (util::Error err = MakeDirectories(directory, 0777)) {
    return Wrapf(err, "failed to create log directory {}", directory);
  }
  auto logger =
      std::make_shared<Logger>(Logger::Passkey(), directory, development, std::move(options));
  {
    const std::lock_guard<std::mutex> lock(logger->mu_);
    if (util::Error err = logger->ReopenLogFiles()) return err;
  }
  return logger;
}

void Logger::Err(const util::Error& err) { Log(err.Message(), "ERROR"); }
void Logger::Warn(const util::Error& err) { Log(err.Message(), "WARN "); }
void Logger::Error(std::string_view message) { Log(message, "ERROR"); }
void Logger::Warning(std::string_view message) { Log(message, "WARN "); }
void Logger::Info(std::string_view message) { Log(message, "INFO "); }

void Logger::Debug(std::string_view message) {
  if (development_) Log(message, "DEBUG");
}

void Logger::Log(std::string_view message, std::string_view level) {
  const std::lock_guard<std::mutex> lock(mu_);
  // A failed rotation keeps the previous destinations, so the line is still written.
  if (util::Error err = ReopenLogFiles()) {
    ReportToStandardError("Failed to reopen log files: ", err);
  }
  std::string line = FormatLogTime(LocalCivilTime(now_()));
  line.push_back(' ');
  line.append(level);
  line.push_back(' ');
  const std::string_view trimmed = TrimSpace(message);
  if (trimmed.size() <= kMaxLineBytes) {
    line.append(trimmed);
  } else {
    line.append(Excerpt(trimmed, kMaxLineBytes));
  }
  line.push_back('\n');
  for (const util::Error& err : WriteToDestinations(line)) {
    ReportToStandardError("log failed: ", err);
  }
}

Result<size_t> Logger::Write(std::string_view bytes) {
  const std::lock_guard<std::mutex> lock(mu_);
  if (util::Error err = ReopenLogFiles()) return Wrap(err, "failed to reopen log files");
  std::string bounded;
  if (HasLongLine(bytes)) bounded = BoundedLines(bytes);
  const std::vector<util::Error> failures = WriteToDestinations(bounded.empty() ? bytes : bounded);
  if (!failures.empty()) return Wrap(JoinErrors(failures), "failed to write");
  return bytes.size();
}

void Logger::Close() {
  const std::lock_guard<std::mutex> lock(mu_);
  if (file_) file_->Close();
}

util::Error Logger::ReopenLogFiles() {
  if (file_ && file_->fd() >= 0) {
    struct stat status {};
    if (::fstat(file_->fd(), &status) == 0 && status.st_size < kMaxFileSize) return {};
  }

  PruneFolder();
  NextLogFile next =
      ChooseLogFile(directory_, FormatDate(LocalCivilTime(now_())), kMaxFileSize, first_path_);
  int flags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC;
  // A file begun afresh was found a regular file; one replaced by a link meanwhile is
  // refused rather than followed and emptied.
  if (next.begin_afresh) flags |= O_TRUNC | O_NOFOLLOW;
  const int fd = ::open(next.path.c_str(), flags, 0666);
  if (fd < 0) {
    return Wrapf(OSError("open", next.path, errno), "failed to open log file {}", next.path);
  }
  if (first_path_.empty()) first_path_ = next.path;
  file_ = File(fd, std::move(next.path));
  return {};
}

void Logger::PruneFolder() {
  // The new file may fill up to kMaxFileSize before the next prune.
  for (const util::Error& err :
       PruneLogFolder(directory_, kMaxFolderBytes - kMaxFileSize, first_path_)) {
    ReportToStandardError("Failed to remove old log files: ", err);
  }
}

std::vector<util::Error> Logger::WriteToDestinations(std::string_view bytes) {
  std::vector<util::Error> failures;
  if (util::Error err = WriteAll(stderr_fd_, bytes, kStandardErrorName)) {
    failures.push_back(std::move(err));
  }
  if (file_) {
    if (file_->fd() < 0) {
      failures.push_back(Errorf("write {}: file already closed", file_->path()));
    } else if (util::Error err = WriteAll(file_->fd(), bytes, file_->path())) {
      failures.push_back(std::move(err));
    }
  }
  return failures;
}

void Logger::ReportToStandardError(std::string_view text, const util::Error& cause) {
  const std::string report = fmt::format("{}{}\n", text, cause.Message());
  // Standard error may be the very destination that failed; there is nowhere else.
  (void)WriteAll(stderr_fd_, report, kStandardErrorName);
}

}  // namespace util
