/*
 * Writes zip entries to disk below one destination folder. Each entry's name is joined to the
 * destination and checked against its prefix before a folder or file is made, then the content is
 * streamed through one reused buffer. ExtractZipArchive runs this over a whole archive and reports
 * progress, while a ZipExtractor can also be used alone for chosen entries.
 */
#include "kuv/installer/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "util/excerpt.h"
#include "util/file.h"
#include "util/http_client.h"
#include "util/path.h"

namespace kuv {

namespace {

constexpr size_t kCopyBufferSize = 128 * 1024;

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close is seen.
  int Close() {
    // The member is cleared before closing, so the destructor does not close the same number
    // again, which by then may belong to another file.
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and O_TRUNC
// drops the old content of an existing file. The mode applies only when the file is created, and
// the umask narrows it.
int OpenForWriting(const std::string& path, uint32_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, static_cast<mode_t>(mode));
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    // A file written before with a mode that forbids writing (an earlier phase, or an
    // earlier entry of the same name): replace it.
    if (::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), kFlags, static_cast<mode_t>(mode));
  }
  return fd;
}

}  // namespace

uint32_t ExtractedFileMode(const util::ZipEntry& entry) {
  if (entry.is_symlink) return 0666;
  // A recorded 04755 becomes 0755, and 0444 becomes 0644.
  return (entry.mode & 0777) | 0600;
}

// `prefix_` is built from `destination_`, so that member must stay declared first. The slash keeps
// a sibling out: for "/work/a" the prefix "/work/a/" does not match "/work/ab/x".
ZipExtractor::ZipExtractor(std::string destination, ExtractOptions options)
    : destination_(std::move(destination)),
      prefix_(util::CleanPath(destination_) + "/"),
      options_(std::move(options)) {}

util::Error ZipExtractor::MakeFolder(const std::string& path) {
  if (folders_.contains(path)) return {};
  if (util::Error err = util::MakeDirectories(path, 0777)) return err;
  // Remembered only after success, so a failed folder is tried again next time.
  folders_.insert(path);
  return {};
}

util::Error ZipExtractor::Copy(util::Reader& from, int fd, const std::string& name) {
  if (buffer_.empty()) buffer_.resize(kCopyBufferSize);
  while (true) {
    if (options_.stop.stop_requested()) return util::ErrCanceled();
    const util::ReadResult read = from.Read(buffer_);
    // One read may return both bytes and an error, including the end of the file, so the bytes are
    // written before the error is looked at.
    if (read.count > 0) {
      if (util::Error err =
              util::WriteAll(fd, std::string_view(buffer_.data(), read.count), name)) {
        return err;
      }
    }
    if (read.error) {
      if (util::Is(read.error, util::ErrEOF())) return {};
      return read.error;
    }
  }
}

util::Error ZipExtractor::Extract(const util::ZipArchive& archive, const util::ZipEntry& entry) {
  if (options_.on_entry) options_.on_entry(destination_);
  const std::string target = util::JoinPath(destination_, entry.name);
  // Entry names come from the package; messages quote them only so far.
  const std::string shown = util::Excerpt(target);
  if (!target.starts_with(prefix_)) return util::Errorf("invalid file {} found in zip", shown);

  if (entry.is_directory) {
    if (util::Error err = MakeFolder(target)) {
      return util::Wrapf(err, "failed to create directory {}", shown);
    }
    return {};
  }
  if (util::Error err = MakeFolder(util::DirName(target))) {
    return util::Wrapf(err, "failed to create parent directory for {}", shown);
  }
  ScopedFd file(OpenForWriting(target, ExtractedFileMode(entry)));
  if (file.get() < 0) {
    return util::Wrapf(util::OSError("open", target, errno), "failed to create file {}", shown);
  }
  util::Result<std::unique_ptr<util::ZipEntryReader>> reader = archive.OpenEntry(entry);
  if (!reader.ok()) return util::Wrapf(reader.error(), "failed to open file {}", shown);
  util::Error failure = Copy(**reader, file.get(), target);
  // A close can report a write that failed late. The copy's own error comes first if there is one.
  if (const int err = file.Close(); err != 0 && !failure)
    failure = util::OSError("close", target, err);
  if (failure) return util::Wrapf(failure, "failed to copy file {}", shown);
  return {};
}

// Stops at the first failure and leaves the entries already written in place.
util::Error ExtractZipArchive(const std::string& path, const std::string& destination,
                              const ExtractOptions& options, const ExtractProgress& progress) {
  util::Result<std::unique_ptr<util::ZipArchive>> archive = util::ZipArchive::OpenFile(path);
  if (!archive.ok()) return util::Wrap(archive.error(), "failed to open zip file");
  ZipExtractor extractor(destination, options);
  int64_t written = 0;
  for (const util::ZipEntry& entry : (*archive)->entries()) {
    if (options.stop.stop_requested()) {
      return util::Wrap(util::ErrCanceled(), "failed to extract file");
    }
    if (util::Error err = extractor.Extract(**archive, entry)) {
      return util::Wrap(err, "failed to extract file");
    }
    // The size is capped at INT64_MAX before the cast, and the sum stops there too, so `written`
    // never turns negative.
    const auto size = static_cast<int64_t>(std::min<uint64_t>(entry.uncompressed_size, INT64_MAX));
    written = written > INT64_MAX - size ? INT64_MAX : written + size;
    if (progress) progress(written);
  }
  return {};
}

}  // namespace kuv
