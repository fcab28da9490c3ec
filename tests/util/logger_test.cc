#include "util/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "util/log_folder.h"
#include "util/std_log.h"
#include "util/time_format.h"

namespace util {
namespace {

using std::chrono::system_clock;
using testing::HasSubstr;
using testing::MatchesRegex;

bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

int64_t SizeOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return -1;
  return status.st_size;
}

void Touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

void Resize(const std::string& path, off_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0); }

// Sets when the file was last written, in seconds of the epoch.
void SetWritten(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A log folder inside a temporary folder, a fixed clock, and standard error
// captured in a file.
class LoggerTest : public testing::Test {
 protected:
  LoggerTest() : logs_(temp_.Join("data/logs")), now_(system_clock::from_time_t(1772625600)) {
    stderr_fd_ = ::open(temp_.Join("stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  ~LoggerTest() override { ::close(stderr_fd_); }

  std::shared_ptr<Logger> Make(bool development = false) {
    Result<std::shared_ptr<Logger>> logger = NewLogger(logs_, development, Options());
    EXPECT_TRUE(logger.ok()) << logger.error().Message();
    return logger.ok() ? *logger : nullptr;
  }

  LoggerOptions Options() {
    return LoggerOptions{.stderr_fd = stderr_fd_, .now = [this] { return now_; }};
  }

  std::string Date() const { return FormatDate(LocalCivilTime(now_)); }
  std::string LogPath(int sequence) const {
    return logs_ + "/" + Date() + "-control-" + std::to_string(sequence) + ".log";
  }
  std::string LineFor(std::string_view level_and_message) const {
    return FormatLogTime(LocalCivilTime(now_)) + " " + std::string(level_and_message) + "\n";
  }
  std::string Stderr() const { return testsupport::ReadFile(temp_.Join("stderr")); }
  size_t LogFileCount() const {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(logs_)) ++count;
    return count;
  }

  testsupport::TempDir temp_;
  const std::string logs_;
  system_clock::time_point now_;
  int stderr_fd_ = -1;
};

TEST_F(LoggerTest, WritesTrimmedLinesToStandardErrorAndFile) {
  auto logger = Make();
  ASSERT_TRUE(logger);
  EXPECT_TRUE(Exists(LogPath(1)));
  logger->Info("  hello\u00a0world \n");
  logger->Info("");

  const std::string want = LineFor("INFO  hello\u00a0world") + LineFor("INFO  ");
  EXPECT_EQ(testsupport::ReadFile(LogPath(1)), want);
  EXPECT_EQ(Stderr(), want);
  EXPECT_THAT(want, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                 "[-+][0-9]{4} INFO  hello.*\n.* INFO  \n"));
  struct stat status {};
  ASSERT_EQ(::stat(LogPath(1).c_str(), &status), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

TEST_F(LoggerTest, Levels) {
  struct LevelCase {
    bool development;
    std::function<void(Logger&)> call;
    std::string want;  // empty: nothing written
  };
  const std::vector<LevelCase> cases = {
      {false, [](Logger& l) { l.Err(Wrap(NewError("boom"), "failed to x")); },
       "ERROR failed to x: boom"},
      {false, [](Logger& l) { l.Warn(NewError("odd")); }, "WARN  odd"},
      {false, [](Logger& l) { l.Error("e"); }, "ERROR e"},
      {false, [](Logger& l) { l.Warning("w"); }, "WARN  w"},
      {false, [](Logger& l) { l.Info("i"); }, "INFO  i"},
      {true, [](Logger& l) { l.Debug(" d "); }, "DEBUG d"},
      {false, [](Logger& l) { l.Debug("d"); }, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string logs = temp_.Join("levels" + std::to_string(i));
    auto logger = NewLogger(logs, cases[i].development, Options());
    ASSERT_TRUE(logger.ok());
    cases[i].call(**logger);
    const std::string file = logs + "/" + Date() + "-control-1.log";
    EXPECT_EQ(testsupport::ReadFile(file), cases[i].want.empty() ? "" : LineFor(cases[i].want));
  }
}

TEST_F(LoggerTest, WriteKeepsBytesExactly) {
  auto logger = Make();
  ASSERT_TRUE(logger);
  const Result<size_t> first = logger->Write("2024/01/02 03:04:05 raw  \n");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, 26u);
  const Result<size_t> second = logger->Write("  no newline");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 12u);
  EXPECT_EQ(testsupport::ReadFile(LogPath(1)), "2024/01/02 03:04:05 raw  \n  no newline");
  EXPECT_EQ(Stderr(), "2024/01/02 03:04:05 raw  \n  no newline");
}

// However large a message or a write, one line reaches the log only up to the bound;
// what is left out is counted. Lines at the bound stay exactly as they were.
TEST_F(LoggerTest, LinesAreCutAtTheBound) {
  constexpr size_t kMax = Logger::kMaxLineBytes;
  const std::string at_bound(kMax, 'a');
  const std::string over(kMax + 5000, 'b');
  const std::string cut = std::string(kMax, 'b') + "... (5000 bytes more)";
  std::string batch;
  for (int i = 0; batch.size() <= 3 * kMax; ++i) batch += fmt::format("line {:>90}\n", i);
  struct Case {
    const char* name;
    std::function<void(Logger&)> call;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"message at the bound", [&](Logger& l) { l.Info(at_bound); },
            LineFor("INFO  " + at_bound)},
           // Trimming comes first: only the message's own bytes count.
           {"message at the bound after trimming",
            [&](Logger& l) { l.Info("  " + at_bound + "\n"); }, LineFor("INFO  " + at_bound)},
           {"message over the bound", [&](Logger& l) { l.Error(over); }, LineFor("ERROR " + cut)},
           {"error over the bound", [&](Logger& l) { l.Err(NewError(over)); },
            LineFor("ERROR " + cut)},
           {"write at the bound", [&](Logger& l) { ASSERT_TRUE(l.Write(at_bound + "\n").ok()); },
            at_bound + "\n"},
           {"write over the bound, line feed kept",
            [&](Logger& l) { EXPECT_EQ(*l.Write(over + "\n"), over.size() + 1); }, cut + "\n"},
           {"write over the bound without a line feed",
            [&](Logger& l) { EXPECT_EQ(*l.Write(over), over.size()); }, cut},
           // A batch of lines (the request log's) is cut line by line: none is lost.
           {"batch of short lines over the bound",
            [&](Logger& l) { ASSERT_TRUE(l.Write(batch).ok()); }, batch},
           {"batch with a line over the bound",
            [&](Logger& l) {
              ASSERT_TRUE(l.Write("first\n" + over + "\n" + at_bound + "\nlast").ok());
            },
            "first\n" + cut + "\n" + at_bound + "\nlast"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string logs = temp_.Join(std::string("cut-") + c.name);
    auto logger = NewLogger(logs, false, Options());
    ASSERT_TRUE(logger.ok());
    c.call(**logger);
    EXPECT_EQ(testsupport::ReadFile(logs + "/" + Date() + "-control-1.log"), c.want);
  }
  // Standard error gets the same bounded lines.
  EXPECT_EQ(Stderr().find(over), std::string::npos);
}

TEST_F(LoggerTest, RotatesAtExactlyTheSizeLimit) {
  struct RotationCase {
    off_t size;
    int line_sequence;  // where the next line goes; the one after it goes to 2
  };
  const std::string line = LineFor("INFO  a line longer than the room left below the limit");
  for (const RotationCase& c :
       {RotationCase{Logger::kMaxFileSize - 1, 1}, RotationCase{Logger::kMaxFileSize, 2}}) {
    SCOPED_TRACE(c.size);
    std::filesystem::remove_all(logs_);
    auto logger = Make();
    ASSERT_TRUE(logger);
    Resize(LogPath(1), c.size);  // sparse
    logger->Info("a line longer than the room left below the limit");
    logger->Info("then");
    if (c.line_sequence == 1) {
      EXPECT_EQ(SizeOf(LogPath(1)), c.size + static_cast<off_t>(line.size()));
      EXPECT_EQ(testsupport::ReadFile(LogPath(2)), LineFor("INFO  then"));
    } else {
      EXPECT_EQ(SizeOf(LogPath(1)), c.size);
      EXPECT_EQ(testsupport::ReadFile(LogPath(2)), line + LineFor("INFO  then"));
    }
    EXPECT_FALSE(Exists(LogPath(3)));
  }
}

TEST_F(LoggerTest, StartTakesFirstFreeSequence) {
  struct SequenceCase {
    std::vector<int> present;
    int want;
  };
  std::vector<int> all(Logger::kMaxFileSequence);
  for (int i = 0; i < Logger::kMaxFileSequence; ++i) all[i] = i + 1;
  for (const SequenceCase& c : {SequenceCase{{1, 2, 3}, 4}, SequenceCase{{1, 3}, 2},
                                SequenceCase{{2}, 1}, SequenceCase{all, 999}}) {
    SCOPED_TRACE(c.want);
    std::filesystem::remove_all(logs_);
    std::filesystem::create_directories(logs_);
    for (const int n : c.present) Touch(LogPath(n));
    auto logger = Make();
    ASSERT_TRUE(logger);
    logger->Info("started");
    EXPECT_EQ(testsupport::ReadFile(LogPath(c.want)), LineFor("INFO  started"));
    // The full set leaves 999 in use and appends to it.
    if (c.want == 999) {
      logger->Info("again");
      EXPECT_EQ(testsupport::ReadFile(LogPath(999)),
                LineFor("INFO  started") + LineFor("INFO  again"));
    }
  }
}

// A day that has taken all its names still rolls over once its last file is full: the
// day's file written longest ago is begun afresh under its name, this start's first file
// only after every other. A full last file is never written to again.
TEST_F(LoggerTest, ADayThatRanOutOfNamesBeginsItsOldestFileAgain) {
  constexpr time_t kLongAgo = 1700000000;
  std::filesystem::create_directories(logs_);
  for (int n = 1; n <= Logger::kMaxFileSequence; ++n) Touch(LogPath(n));
  Resize(LogPath(999), Logger::kMaxFileSize);
  Resize(LogPath(5), 1000);
  for (int n = 1; n <= Logger::kMaxFileSequence; ++n) SetWritten(LogPath(n), kLongAgo + 10 + n);
  SetWritten(LogPath(5), kLongAgo);
  SetWritten(LogPath(7), kLongAgo + 1);

  auto logger = Make();
  ASSERT_TRUE(logger);
  logger->Info("started");
  EXPECT_EQ(testsupport::ReadFile(LogPath(5)), LineFor("INFO  started"));
  EXPECT_EQ(SizeOf(LogPath(999)), Logger::kMaxFileSize);

  // Full, and made the oldest again: as this start's first file it goes after the others.
  Resize(LogPath(5), Logger::kMaxFileSize);
  SetWritten(LogPath(5), kLongAgo - 1);
  logger->Info("rolled over");
  logger->Info("stays");
  EXPECT_EQ(testsupport::ReadFile(LogPath(7)),
            LineFor("INFO  rolled over") + LineFor("INFO  stays"));
  EXPECT_EQ(SizeOf(LogPath(5)), Logger::kMaxFileSize);
  EXPECT_EQ(SizeOf(LogPath(999)), Logger::kMaxFileSize);
  EXPECT_EQ(LogFileCount(), static_cast<size_t>(Logger::kMaxFileSequence));
  EXPECT_EQ(Stderr(),
            LineFor("INFO  started") + LineFor("INFO  rolled over") + LineFor("INFO  stays"));
}

TEST_F(LoggerTest, CloseThenNextLineOpensNextFreeFile) {
  auto logger = Make();
  ASSERT_TRUE(logger);
  logger->Info("before");
  logger->Close();
  logger->Info("after");
  logger->Close();
  ASSERT_TRUE(logger->Write("written\n").ok());
  EXPECT_EQ(testsupport::ReadFile(LogPath(1)), LineFor("INFO  before"));
  EXPECT_EQ(testsupport::ReadFile(LogPath(2)), LineFor("INFO  after"));
  EXPECT_EQ(testsupport::ReadFile(LogPath(3)), "written\n");
}

TEST_F(LoggerTest, NewDateAloneKeepsTheFile) {
  auto logger = Make();
  ASSERT_TRUE(logger);
  const std::string first_day_file = LogPath(1);
  now_ += std::chrono::hours(24);
  logger->Info("next day");
  EXPECT_EQ(testsupport::ReadFile(first_day_file), LineFor("INFO  next day"));
  logger->Close();
  logger->Info("reopened");
  EXPECT_NE(LogPath(1), first_day_file);
  EXPECT_EQ(testsupport::ReadFile(LogPath(1)), LineFor("INFO  reopened"));
}

TEST(LogFileNameTest, ParsesOnlyTheLoggersNames) {
  EXPECT_EQ(LogFileName("2026-03-04", 12), "2026-03-04-control-12.log");
  struct Case {
    const char* name;
    bool parsed;
    int sequence = 0;
  };
  for (const Case& c :
       {Case{"2026-03-04-control-1.log", true, 1}, Case{"2026-03-04-control-999.log", true, 999},
        Case{"2024-02-29-control-12.log", true, 12}, Case{"2026-03-04-control-.log", false},
        Case{"2026-03-04-control-x.log", false}, Case{"2026-03-04-control-1.log.tmp", false},
        Case{"control-1.log", false}, Case{"26-03-04-control-1.log", false},
        Case{"notes.txt", false}, Case{"2026-03-04-control-99999999999.log", false},
        // Numbers the logger never writes: leading zeros, 0, past the day's last name.
        Case{"2026-03-04-control-007.log", false}, Case{"2026-03-04-control-0.log", false},
        Case{"2026-03-04-control-1000.log", false}, Case{"2026-03-04-control-+1.log", false},
        // Dates no clock gives.
        Case{"0000-99-99-control-1.log", false}, Case{"2026-13-01-control-1.log", false},
        Case{"2026-02-29-control-1.log", false}, Case{"2026-04-31-control-1.log", false},
        Case{"2026-03-00-control-1.log", false}}) {
    SCOPED_TRACE(c.name);
    const std::optional<LogFileNameParts> parts = ParseLogFileName(c.name);
    ASSERT_EQ(parts.has_value(), c.parsed);
    if (!parts) continue;
    EXPECT_EQ(parts->date, std::string_view(c.name).substr(0, 10));
    EXPECT_EQ(parts->sequence, c.sequence);
  }
}

// The folder's log files never hold more than kMaxFolderBytes together: at a start and
// at each rollover the files written longest ago go first, and this start's first file
// goes last. Files of other names are neither counted nor removed. Full files are
// sparse, so that the test writes next to nothing.
TEST_F(LoggerTest, TheFolderStaysWithinItsBound) {
  constexpr off_t kFull = Logger::kMaxFileSize;
  constexpr int kFolderFiles = Logger::kMaxFolderBytes / Logger::kMaxFileSize;
  constexpr time_t kLongAgo = 1700000000;
  std::filesystem::create_directories(logs_);
  // Previous starts' files, one more than the folder takes with a new file beside them.
  std::vector<std::string> previous;
  for (int n = 1; n <= kFolderFiles; ++n) {
    previous.push_back(logs_ + "/" + LogFileName("2026-03-01", n));
    Touch(previous.back());
    Resize(previous.back(), kFull);
    SetWritten(previous.back(), kLongAgo + n);
  }
  // Names the logger never makes, written before all of its own: neither counted nor
  // removed, however large.
  const std::vector<std::string> others = {logs_ + "/notes.txt",
                                           logs_ + "/2026-03-01-control-007.log",
                                           logs_ + "/0000-99-99-control-1.log"};
  for (const std::string& other : others) {
    Touch(other);
    Resize(other, 4 * kFull);
    SetWritten(other, kLongAgo);
  }

  const auto log_files_total = [&] {
    int64_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logs_)) {
      if (ParseLogFileName(entry.path().filename().string())) total += entry.file_size();
    }
    return total;
  };
  auto logger = Make();
  ASSERT_TRUE(logger);
  const std::string first = LogPath(1);
  // Room for the new file: the oldest previous file went, the others stay.
  EXPECT_FALSE(Exists(previous[0]));
  for (size_t i = 1; i < previous.size(); ++i) EXPECT_TRUE(Exists(previous[i])) << previous[i];
  EXPECT_TRUE(Exists(first));

  // Rollovers: each full file is written at a later time than the one before. The
  // number a new file takes may be one freed by a removal, lower than older files'.
  std::map<std::string, int> written_at_step;
  for (int step = 0; step < 3 * kFolderFiles; ++step) {
    SCOPED_TRACE(step);
    std::string current;
    for (const auto& entry : std::filesystem::directory_iterator(logs_)) {
      if (entry.path().filename().string().starts_with(Date()) && entry.file_size() < kFull) {
        ASSERT_TRUE(current.empty()) << "two files are not full";
        current = entry.path().string();
      }
    }
    ASSERT_FALSE(current.empty());
    Resize(current, kFull);
    SetWritten(current, kLongAgo + 1000 + step);
    written_at_step[current] = step;
    logger->Info(fmt::format("step {}", step));
    EXPECT_LE(log_files_total(), Logger::kMaxFolderBytes);
    EXPECT_TRUE(Exists(first));
  }
  // What is left: this start's first file, the newest full files and the current one.
  int full = 0;
  for (const auto& entry : std::filesystem::directory_iterator(logs_)) {
    const std::string path = entry.path().string();
    if (std::find(others.begin(), others.end(), path) != others.end() || path == first ||
        entry.file_size() < kFull) {
      continue;
    }
    ++full;
    EXPECT_GE(written_at_step[path], 3 * kFolderFiles - (kFolderFiles - 2)) << path;
  }
  EXPECT_EQ(full, kFolderFiles - 2);
  for (const std::string& path : previous) EXPECT_FALSE(Exists(path)) << path;
  for (const std::string& other : others) EXPECT_TRUE(Exists(other)) << other;
  EXPECT_EQ(Stderr().find("Failed to remove"), std::string::npos) << Stderr();
}

TEST_F(LoggerTest, DeletedFileKeepsReceivingLines) {
  auto logger = Make();
  ASSERT_TRUE(logger);
  ASSERT_EQ(::unlink(LogPath(1).c_str()), 0);
  logger->Info("into the unlinked file");
  EXPECT_EQ(LogFileCount(), 0u);
  EXPECT_EQ(Stderr(), LineFor("INFO  into the unlinked file"));
}

TEST_F(LoggerTest, FailedRotationKeepsWritingToStandardError) {
  auto logger = Make();
  ASSERT_TRUE(logger);
  logger->Close();
  // With the folder replaced by a file, no name can be opened; the search ends
  // at 999.
  std::filesystem::remove_all(logs_);
  Touch(logs_);
  logger->Warning("still logged");
  const std::string failed_open =
      "failed to open log file " + LogPath(999) + ": open " + LogPath(999) + ": not a directory";
  EXPECT_EQ(Stderr(), "Failed to reopen log files: " + failed_open + "\n" +
                          LineFor("WARN  still logged") + "log failed: write " + LogPath(1) +
                          ": file already closed\n");

  const Result<size_t> written = logger->Write("x\n");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Message(), "failed to reopen log files: " + failed_open);
  EXPECT_THAT(Stderr(), testing::EndsWith("file already closed\n"));  // Write reports nothing
}

TEST_F(LoggerTest, NewLoggerFailures) {
  Touch(temp_.Join("plain"));
  const std::string under_file = temp_.Join("plain/logs");
  const Result<std::shared_ptr<Logger>> no_dir = NewLogger(under_file, false, Options());
  ASSERT_FALSE(no_dir.ok());
  EXPECT_THAT(no_dir.error().Message(),
              MatchesRegex("failed to create log directory " + under_file + ": .*not a directory"));

  // Every name taken by a folder: no file of the day can be begun afresh, so the search
  // settles on 999, which cannot be opened.
  for (int n = 1; n <= Logger::kMaxFileSequence; ++n) {
    std::filesystem::create_directories(LogPath(n));
  }
  const Result<std::shared_ptr<Logger>> no_file = NewLogger(logs_, false, Options());
  ASSERT_FALSE(no_file.ok());
  EXPECT_EQ(no_file.error().Message(), "failed to open log file " + LogPath(999) + ": open " +
                                           LogPath(999) + ": is a directory");
}

TEST_F(LoggerTest, RefusingStandardErrorStillWritesTheFile) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);  // writes to the pipe now fail with EPIPE
  LoggerOptions options = Options();
  options.stderr_fd = pipe_fds[1];
  auto logger = NewLogger(logs_, false, std::move(options));
  ASSERT_TRUE(logger.ok());
  (*logger)->Info("kept");
  const Result<size_t> written = (*logger)->Write("raw\n");
  ::close(pipe_fds[1]);

  EXPECT_EQ(testsupport::ReadFile(LogPath(1)), LineFor("INFO  kept") + "raw\n");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Message(), "failed to write: write /dev/stderr: broken pipe");
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  auto logger = Make();
  ASSERT_TRUE(logger);
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        // Lines of different lengths per thread, so torn writes would show.
        const std::string padding(static_cast<size_t>(t + 1) * 37, 'x');
        for (int i = 0; i < kLines; ++i) {
          if (i % 2 == 0) {
            logger->Info(fmt::format("t{} n{} {}", t, i, padding));
          } else {
            ASSERT_TRUE(logger->Write(fmt::format("raw t{} n{} {}\n", t, i, padding)).ok());
          }
        }
      });
    }
  }
  for (const std::string& path : {LogPath(1), temp_.Join("stderr")}) {
    SCOPED_TRACE(path);
    std::istringstream lines(testsupport::ReadFile(path));
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      int t = -1, n = -1;
      const size_t at = line.find(" t");
      ASSERT_NE(at, std::string::npos) << line;
      ASSERT_EQ(std::sscanf(line.c_str() + at, " t%d n%d", &t, &n), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_TRUE(line.ends_with(" " + std::string(static_cast<size_t>(t + 1) * 37, 'x'))) << line;
      EXPECT_EQ(n, next[t]++) << line;  // each thread's lines in its own order
      ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
  }
}

TEST_F(LoggerTest, StandardTextLogReachesTheLogUnchanged) {
  auto logger = Make();
  ASSERT_TRUE(logger);
  const StdLogOutput previous =
      SetStdLogOutput([logger](std::string_view line) { return logger->Write(line); });
  StdLogPrint("http: accept error; retrying");
  StdLogPrintf("served {} requests\n", 3);
  SetStdLogOutput(previous);

  EXPECT_THAT(testsupport::ReadFile(LogPath(1)),
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                           "http: accept error; retrying\n"
                           "[0-9/]{10} [0-9:]{8} served 3 requests\n"));
}

TEST(StdLogTest, SerializesWritersAndEndsEachLineOnce) {
  std::atomic<int> in_flight = 0;
  std::atomic<bool> overlapped = false;
  std::vector<std::string> lines;  // unguarded: only safe if the log serializes calls
  const StdLogOutput previous = SetStdLogOutput([&](std::string_view line) -> Result<size_t> {
    if (in_flight.fetch_add(1) != 0) overlapped = true;
    lines.emplace_back(line);
    std::this_thread::yield();
    in_flight.fetch_sub(1);
    return line.size();
  });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 500; ++i) StdLogPrint(i % 2 ? "odd\n" : "");
      });
    }
  }
  SetStdLogOutput(previous);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(lines.size(), 2000u);
  for (const std::string& line : lines) {
    EXPECT_THAT(line, MatchesRegex("[0-9/]{10} [0-9:]{8} (odd)?\n"));
  }
}

}  // namespace
}  // namespace util
