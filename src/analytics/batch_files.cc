#include "analytics/batch_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// Where a batch is written before it takes its name; never read as a batch.
constexpr std::string_view kTemporaryMark = ".tmp-";

bool IsTemporary(std::string_view name) {
  return name.find(kTemporaryMark) != std::string_view::npos;
}

// Gathers short pieces into one write; a long piece goes out as it is.
class BufferedWriter {
 public:
  BufferedWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}

  util::Error Write(std::string_view piece) {
    if (buffer_.size() + piece.size() > kBufferBytes) {
      if (util::Error err = Flush()) return err;
    }
    if (piece.size() >= kBufferBytes) return util::WriteAll(fd_, piece, path_);
    buffer_.append(piece);
    return {};
  }

  util::Error Flush() {
    util::Error err = util::WriteAll(fd_, buffer_, path_);
    buffer_.clear();
    return err;
  }

 private:
  static constexpr size_t kBufferBytes = 65'536;
  const int fd_;
  const std::string& path_;
  std::string buffer_;
};

// Writes the whole batch to a new temporary file in `directory` and syncs it; returns
// its path.
util::Result<std::string> WriteTemporary(const std::string& directory, const RequestBatch& batch) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = util::JoinPath(
        directory, fmt::format("batch{}{}-{}", kTemporaryMark, ::getpid(), counter++));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return util::OSError("open", path, errno);
    }
    BufferedWriter writer(fd, path);
    util::Error err =
        WriteBatch(batch, [&writer](std::string_view piece) { return writer.Write(piece); });
    if (!err) err = writer.Flush();
    if (!err && ::fsync(fd) != 0) err = util::OSError("sync", path, errno);
    if (::close(fd) != 0 && !err) err = util::OSError("close", path, errno);
    if (err) {
      ::unlink(path.c_str());
      return err;
    }
    return path;
  }
  return util::OSError("open", util::JoinPath(directory, "batch.tmp"), EEXIST);
}

struct DirectoryEntry {
  std::string name;
  timespec modified{};
  std::uint64_t size = 0;
  bool regular = false;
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
      item.size = static_cast<std::uint64_t>(info.st_size);
      item.regular = S_ISREG(info.st_mode);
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

bool IsBatchFile(const DirectoryEntry& entry) {
  return entry.name != kConfigFileName && !IsTemporary(entry.name);
}

// Removes the oldest batch files until the rest and `incoming` bytes fit in `max_bytes`;
// returns how many went. A file that cannot be removed stays and still counts.
int MakeRoom(const std::string& directory, std::uint64_t incoming, std::uint64_t max_bytes) {
  util::Result<std::vector<DirectoryEntry>> entries = ListEntries(directory);
  if (!entries.ok()) return 0;
  std::uint64_t total = incoming;
  for (const DirectoryEntry& entry : *entries) {
    if (IsBatchFile(entry) && entry.regular) total += entry.size;
  }
  int dropped = 0;
  for (const DirectoryEntry& entry : *entries) {
    if (total <= max_bytes) break;
    if (!IsBatchFile(entry) || !entry.regular) continue;
    if (::unlink(util::JoinPath(directory, entry.name).c_str()) != 0) continue;
    total -= entry.size;
    ++dropped;
  }
  return dropped;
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
                                 std::chrono::system_clock::time_point time,
                                 std::uint64_t max_bytes, int* dropped) {
  if (dropped != nullptr) *dropped = 0;
  // Measured first and then written piece by piece: the batch's text is never held whole
  // beside its records.
  std::uint64_t size = 0;
  if (util::Error err = WriteBatch(batch, [&size](std::string_view piece) {
        size += piece.size();
        return util::Error();
      })) {
    return util::Wrap(err, "failed to marshal");
  }
  // A batch larger than the whole bound would push out every other one and still not
  // fit: it is the one given up, and what was saved before stays.
  if (size > max_bytes) {
    if (dropped != nullptr) *dropped = 1;
    return {};
  }
  const int removed = MakeRoom(directory, size, max_bytes);
  if (dropped != nullptr) *dropped = removed;
  // The batch only appears under its name once complete: a crash mid-write leaves a
  // temporary file, which no pass takes for a batch, never a cut-off batch.
  util::Result<std::string> temporary = WriteTemporary(directory, batch);
  if (!temporary.ok()) return util::Wrap(temporary.error(), "failed to save file");
  util::Error err;
  for (int sequence = 1; sequence <= kMaxSequence; ++sequence) {
    const std::string path = util::JoinPath(directory, BatchFileName(time, sequence));
    // link() never replaces: a name already taken moves on to the next sequence.
    if (::link(temporary->c_str(), path.c_str()) == 0) {
      err = {};
      break;
    }
    const int link_errno = errno;
    err = util::OSError("link", path, link_errno);
    if (link_errno != EEXIST) break;
  }
  ::unlink(temporary->c_str());
  if (err) return util::Wrap(err, "failed to save file");
  return {};
}

void BatchRemoveTemporaryFiles(const std::string& directory) {
  util::Result<std::vector<DirectoryEntry>> entries = ListEntries(directory);
  if (!entries.ok()) return;
  for (const DirectoryEntry& entry : *entries) {
    if (IsTemporary(entry.name)) ::unlink(util::JoinPath(directory, entry.name).c_str());
  }
}

util::Error BatchUploadDirectory(const std::string& directory, const BatchUploader& upload,
                                 const DirectoryPassLimits& limits) {
  util::Result<std::vector<DirectoryEntry>> entries = ListEntries(directory);
  if (!entries.ok()) return entries.error();

  std::vector<util::Error> failures;
  std::uint64_t sent_bytes = 0;
  for (const DirectoryEntry& entry : *entries) {
    if (!IsBatchFile(entry)) continue;
    if (std::chrono::steady_clock::now() >= limits.deadline) break;
    const std::string path = util::JoinPath(directory, entry.name);

    util::Result<std::string> content = util::ReadFile(path);
    if (!content.ok()) {
      failures.push_back(util::Wrapf(content.error(), "failed to read file {}", entry.name));
      continue;
    }
    if (util::Error err = CheckBatch(*content)) {
      failures.push_back(util::Wrapf(err, "failed to unmarshal file {}", entry.name));
      continue;
    }
    util::Result<std::string> destination = upload.destination();
    if (!destination.ok()) {
      failures.push_back(util::Wrapf(destination.error(), "failed to upload file {}", entry.name));
      break;
    }
    const std::uint64_t size = content->size();
    util::Result<RequestBatch> batch = DecodeBatch(*content);
    // The batch holds all the file says: its text goes before the batch is sent.
    *content = std::string();
    if (!batch.ok()) {
      failures.push_back(util::Wrapf(batch.error(), "failed to unmarshal file {}", entry.name));
      continue;
    }
    if (util::Error err = upload.send(*destination, *batch)) {
      failures.push_back(util::Wrapf(err, "failed to upload file {}", entry.name));
      break;
    }
    if (::unlink(path.c_str()) != 0) {
      failures.push_back(util::Wrapf(util::OSError("remove", path, errno),
                                     "failed to delete file {}", entry.name));
      continue;
    }
    sent_bytes += size;
    if (sent_bytes > limits.max_bytes) break;
  }
  return JoinLines(std::move(failures));
}

}  // namespace analytics
