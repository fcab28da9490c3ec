#include "util/log_folder.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

// "YYYY-MM-DD", as FormatDate writes it.
bool IsDate(std::string_view text) {
  return text.size() == 10 && text[4] == '-' && text[7] == '-' && AllDigits(text.substr(0, 4)) &&
         AllDigits(text.substr(5, 2)) && AllDigits(text.substr(8, 2));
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
  if (!IsDate(date) || !AllDigits(sequence)) return std::nullopt;
  LogFileNameParts parts{.date = std::string(date)};
  const auto [end, error] =
      std::from_chars(sequence.data(), sequence.data() + sequence.size(), parts.sequence);
  if (error != std::errc() || end != sequence.data() + sequence.size()) return std::nullopt;
  return parts;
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
