// Whole-file reads and writes with the system's failure texts.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace util {

// A descriptor that is closed on every way out.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.Release();
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Hands the descriptor over; this object no longer closes it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Reports the failure of an explicit close.
  int Close() { return ::close(Release()); }

 private:
  int fd_ = -1;
};

// Opens a file whose name came from outside (a package, a manifest, a script) for
// reading. The open itself never waits, as it would for a FIFO without a writer or some
// devices, and anything but a regular file is refused with "open <path>: not a regular
// file". A folder opens, and its first read fails with "read <path>: is a directory".
// Reads on the returned descriptor block as usual.
Result<FileDescriptor> OpenRegularFile(const std::string& path);

// Through OpenRegularFile: "open <path>: no such file or directory" and the like on
// failure; a folder fails with "read <path>: is a directory". A file of more than
// `max_bytes` fails with "read <path>: file is larger than <max_bytes> bytes" before its
// data is read (or once it has grown past them while read), so a file from outside
// costs no more memory than its reader accepts.
Result<std::string> ReadFile(const std::string& path,
                             size_t max_bytes = std::numeric_limits<size_t>::max());
// Writes all of `data` to `fd`, going on after interrupted and partial writes; a failure
// reads "write <name>: <errno text>".
Error WriteAll(int fd, std::string_view data, std::string_view name);
// Creates or truncates; `mode` applies only when the file is created.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Writes a temporary file "<name>.tmp-<random>" in the same folder, syncs it and renames
// it into place, so a crash never leaves half a file. The file ends with `mode` whether
// or not it existed (the umask does not apply).
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// The names in the folder `path` but "." and "..", in no set order; a missing folder
// has none.
Result<std::vector<std::string>> FolderNames(const std::string& path);
// Removes the temporary files that WriteFileAtomic calls for `path`, cut short by a
// crash, left beside it, adding their paths to `removed`. Only call it while nothing
// writes `path`.
Error RemoveAtomicWriteLeftovers(const std::string& path, std::vector<std::string>* removed);
// Removes everything inside the folder `path` but the folder itself, adding the paths of
// the entries removed to `removed`; a missing folder is no error. An entry that cannot
// be removed does not stop the rest: the first failure is returned at the end.
Error EmptyFolder(const std::string& path, std::vector<std::string>* removed);
// mkdir -p with `mode` for folders it creates; an existing folder is no error, an
// existing file in the way is "mkdir <path>: not a directory".
Error MakeDirectories(const std::string& path, mode_t mode);
// Removes a tree without following symbolic links; refuses "" and paths whose last
// element is "." or "..". A missing path is no error; otherwise the first failure is
// returned after removing what can be removed.
Error RemoveAll(const std::string& path);
// False only when the path (followed through symbolic links) does not exist (ENOENT):
// a path that is there but cannot be examined counts as existing, so that reading it
// reports the real failure.
bool PathExists(const std::string& path);

}  // namespace util
