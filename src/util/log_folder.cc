#include "util/log_folder.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <tuple>

#include "util/file.h"
#include "util/path.h"

namespace util {
namespace {

constexpr std::string_view kNameMiddle = "-control-";
constexpr std::string_view kNameEnd = ".log";

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `digits` (all of them decimal digits) as a number.
int DecimalValue(std::string_view digits) {
  int value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

// A calendar date written "YYYY-MM-DD", as FormatDate writes it.
bool IsDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !AllDigits(text.substr(0, 4)) ||
      !AllDigits(text.substr(5, 2)) || !AllDigits(text.substr(8, 2))) {
    return false;
  }
  const std::chrono::year_month_day date{
      std::chrono::year(DecimalValue(text.substr(0, 4))),
      std::chrono::month(static_cast<unsigned>(DecimalValue(text.substr(5, 2)))),
      std::chrono::day(static_cast<unsigned>(DecimalValue(text.substr(8, 2))))};
  return date.ok();
}

// A sequence as LogFileName writes one: 1 to kMaxLogFileSequence, no leading zero.
bool IsSequence(std::string_view text) {
  return AllDigits(text) && text.size() <= 3 && text[0] != '0' &&
         DecimalValue(text) <= kMaxLogFileSequence;
}

struct LogFile {
  std::string path;
  int64_t size = 0;
  timespec written{};
  LogFileNameParts name;
  bool kept_longest = false;
};

// The order files go in: the one kept longest last, the others by when they were last
// written. The sequence alone would not do: a start takes the first free number, which
// after a removal may be lower than those of older files.
bool GoesBefore(const LogFile& a, const LogFile& b) {
  return std::forward_as_tuple(a.kept_longest, a.written.tv_sec, a.written.tv_nsec, a.name.date,
                               a.name.sequence) <
         std::forward_as_tuple(b.kept_longest, b.written.tv_sec, b.written.tv_nsec, b.name.date,
                               b.name.sequence);
}

}  // namespace

std::string LogFileName(std::string_view date, int sequence) {
  return fmt::format("{}{}{}{}", date, kNameMiddle, sequence, kNameEnd);
}

std::optional<LogFileNameParts> ParseLogFileName(std::string_view name) {
  if (!name.ends_with(kNameEnd)) return std::nullopt;
  name.remove_suffix(kNameEnd.size());
  const size_t middle = name.find(kNameMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  const std::string_view date = name.substr(0, middle);
  const std::string_view sequence = name.substr(middle + kNameMiddle.size());
  if (!IsDate(date) || !IsSequence(sequence)) return std::nullopt;
  return LogFileNameParts{.date = std::string(date), .sequence = DecimalValue(sequence)};
}

NextLogFile ChooseLogFile(const std::string& directory, std::string_view date,
                          int64_t max_file_size, std::string_view kept_longest) {
  // The day's regular files, for a rollover once every name is taken.
  std::vector<LogFile> files;
  std::string last;
  for (int sequence = 1; sequence <= kMaxLogFileSequence; ++sequence) {
    std::string path = JoinPath(directory, LogFileName(date, sequence));
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) return NextLogFile{.path = std::move(path)};
    } else if (S_ISREG(status.st_mode)) {
      // The last name has the day's last room: its lines go on.
      if (sequence == kMaxLogFileSequence && status.st_size < max_file_size) {
        return NextLogFile{.path = std::move(path)};
      }
      files.push_back(LogFile{.path = path,
                              .written = status.st_mtim,
                              .name = {.date = std::string(date), .sequence = sequence},
                              .kept_longest = path == kept_longest});
    }
    if (sequence == kMaxLogFileSequence) last = std::move(path);
  }
  if (files.empty()) return NextLogFile{.path = std::move(last)};
  LogFile& oldest = *std::min_element(files.begin(), files.end(), GoesBefore);
  return NextLogFile{.path = std::move(oldest.path), .begin_afresh = true};
}

std::vector<Error> PruneLogFolder(const std::string& directory, int64_t max_bytes,
                                  std::string_view kept_longest) {
  std::vector<Error> failures;
  Result<std::vector<std::string>> names = FolderNames(directory);
  // Nothing can be removed from it, and the logger's open of its next file there says why.
  if (!names.ok()) return failures;
  std::vector<LogFile> files;
  int64_t total = 0;
  for (const std::string& name : *names) {
    std::optional<LogFileNameParts> parts = ParseLogFileName(name);
    if (!parts) continue;
    LogFile file{.path = JoinPath(directory, name), .name = std::move(*parts)};
    struct stat status {};
    if (::lstat(file.path.c_str(), &status) != 0) {
      // Gone meanwhile: nothing to count.
      if (errno != ENOENT) failures.push_back(OSError("lstat", file.path, errno));
      continue;
    }
    if (!S_ISREG(status.st_mode)) continue;
    file.size = status.st_size;
    file.written = status.st_mtim;
    file.kept_longest = file.path == kept_longest;
    total += file.size;
    files.push_back(std::move(file));
  }
  if (total <= max_bytes) return failures;

  std::sort(files.begin(), files.end(), GoesBefore);
  for (const LogFile& file : files) {
    if (total <= max_bytes) break;
    if (::unlink(file.path.c_str()) != 0 && errno != ENOENT) {
      failures.push_back(OSError("remove", file.path, errno));
      continue;
    }
    total -= file.size;
  }
  return failures;
}

}  // namespace util
