#include "analytics/batch_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "analytics/analytics_config.h"
#include "util/file.h"
#include "util/path.h"
#include "util/time_format.h"

namespace analytics {
namespace {

constexpr mode_t kFileMode = 0755;
// Far more batches than one second can produce; past it something else is wrong.
constexpr int kMaxSequence = 10'000;

// A list of failures whose text has one member per line.
class LineListNode : public util::ErrorNode {
 public:
  explicit LineListNode(std::vector<util::Error> members)
      : util::ErrorNode(JoinLines(members)), members_(std::move(members)) {}
  const std::vector<util::Error>* Members() const override { return &members_; }

 private:
  static std::string JoinLines(const std::vector<util::Error>& members) {
    std::string text;
    for (const util::Error& member : members) {
      if (!text.empty()) text += '\n';
      text += member.Message();
    }
    return text;
  }

  std::vector<util::Error> members_;
};

util::Error JoinLines(std::vector<util::Error> failures) {
  if (failures.empty()) return {};
  if (failures.size() == 1) return failures.front();
  return util::Error(std::make_shared<LineListNode>(std::move(failures)));
}

// Takes the name only when it is free (EEXIST tells the caller to try another), so a
// batch never replaces another one; the common writer then fills the file.
util::Error WriteNewFile(const std::string& path, std::string_view data) {
  const int reserved = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (reserved < 0) return util::OSError("open", path, errno);
  ::close(reserved);
  util::Error err = util::WriteFile(path, data, kFileMode);
  // A cut-off batch could never be decoded again and would stay behind for good.
  if (err) ::unlink(path.c_str());
  return err;
}

struct DirectoryEntry {
  std::string name;
  timespec modified{};
};

util::Result<std::vector<DirectoryEntry>> ListEntries(const std::string& directory) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) return util::Wrap(util::OSError("open", directory, errno), "failed to open");
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return util::Wrap(util::OSError("readdirent", directory, errno),
                          "failed to read directory");
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirectoryEntry item{std::string(name), {}};
    struct stat info {};
    // An entry that vanished or cannot be examined sorts first; reading it reports why.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      item.modified = info.st_mtim;
    }
    entries.push_back(std::move(item));
  }
  std::sort(entries.begin(), entries.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
    // Same moment: "batch-X.json" was written before "batch-X-2.json".
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
  });
  return entries;
}

}  // namespace

std::string BatchFileName(std::chrono::system_clock::time_point time, int sequence) {
  const util::CivilTime t = util::LocalCivilTime(time);
  std::string name = fmt::format("batch-{:04d}-{:02d}-{:02d}-{:02d}-{:02d}-{:02d}", t.year, t.month,
                                 t.day, t.hour, t.minute, t.second);
  if (sequence > 1) name += fmt::format("-{}", sequence);
  return name + ".json";
}

util::Error BatchSaveToDirectory(const std::string& directory, const RequestBatch& batch,
                                 std::chrono::system_clock::time_point time) {
  util::Result<std::string> text = EncodeBatch(batch);
  if (!text.ok()) return util::Wrap(text.error(), "failed to marshal");
  util::Error err;
  for (int sequence = 1; sequence <= kMaxSequence; ++sequence) {
    err = WriteNewFile(util::JoinPath(directory, BatchFileName(time, sequence)), *text);
    if (util::ErrnoOf(err) != EEXIST) break;
  }
  if (err) return util::Wrap(err, "failed to save file");
  return {};
}

util::Error BatchUploadDirectory(const std::string& directory, const BatchUploader& upload,
                                 const DirectoryPassLimits& limits) {
  util::Result<std::vector<DirectoryEntry>> entries = ListEntries(directory);
  if (!entries.ok()) return entries.error();

  std::vector<util::Error> failures;
  std::uint64_t sent_bytes = 0;
  for (const DirectoryEntry& entry : *entries) {
    if (entry.name == kConfigFileName) continue;
    if (std::chrono::steady_clock::now() >= limits.deadline) break;
    const std::string path = util::JoinPath(directory, entry.name);

    util::Result<std::string> content = util::ReadFile(path);
    if (!content.ok()) {
      failures.push_back(util::Wrapf(content.error(), "failed to read file {}", entry.name));
      continue;
    }
    util::Result<RequestBatch> batch = DecodeBatch(*content);
    if (!batch.ok()) {
      failures.push_back(util::Wrapf(batch.error(), "failed to unmarshal file {}", entry.name));
      continue;
    }
    if (util::Error err = upload(*batch)) {
      failures.push_back(util::Wrapf(err, "failed to upload file {}", entry.name));
      break;
    }
    if (::unlink(path.c_str()) != 0) {
      failures.push_back(util::Wrapf(util::OSError("remove", path, errno),
                                     "failed to delete file {}", entry.name));
      continue;
    }
    sent_bytes += content->size();
    if (sent_bytes > limits.max_bytes) break;
  }
  return JoinLines(std::move(failures));
}

}  // namespace analytics
