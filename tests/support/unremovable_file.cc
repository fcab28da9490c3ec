/*
 * Writes a file and then blocks its removal, first with the immutable flag and, failing that in a
 * non-root process, by making its parent folder read-only. The outcome is kept in how_, which
 * selects both the error text cause() returns and what Release() undoes.
 */
#include "support/unremovable_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "util/path.h"

namespace testsupport {

namespace {

// Sets or clears the file's immutable flag; the errno of the failure, or 0.
int SetImmutable(const std::string& path, bool immutable) {
  // A read-only descriptor is enough for the flag ioctls, and O_NOFOLLOW refuses a symlink as the
  // last path component.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  int flags = 0;
  int err = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    err = errno;
  } else {
    // Starts from the flags just read, so the file's other flags are kept.
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = errno;
  }
  ::close(fd);
  return err;
}

}  // namespace

UnremovableFile::UnremovableFile(std::string path) : path_(std::move(path)) {
  std::ofstream(path_) << "kept";
  const int immutable = SetImmutable(path_, true);
  if (immutable == 0) {
    how_ = How::kImmutable;
    return;
  }
  if (::geteuid() == 0) {
    why_ = "cannot make " + path_ + " immutable (" + std::strerror(immutable) +
           "), and root removes a file from a read-only folder";
    return;
  }
  if (::chmod(util::DirName(path_).c_str(), 0555) != 0) {
    why_ = "cannot make the folder of " + path_ + " read-only: " + std::strerror(errno);
    return;
  }
  how_ = How::kReadOnlyParent;
}

std::string UnremovableFile::cause() const {
  return how_ == How::kImmutable ? "operation not permitted" : "permission denied";
}

void UnremovableFile::Release() {
  if (how_ == How::kImmutable) SetImmutable(path_, false);
  if (how_ == How::kReadOnlyParent) ::chmod(util::DirName(path_).c_str(), 0755);
  // Resetting the state makes a second call, such as the destructor's after an explicit release,
  // do nothing.
  how_ = How::kNone;
}

}  // namespace testsupport
