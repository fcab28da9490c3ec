#include "util/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "util/path.h"

namespace util {
namespace {

// What WriteFileAtomic adds to a file's name for its temporary file, before the random
// part of kRandomSuffixLength hexadecimal digits.
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr size_t kRandomSuffixLength = 16;

bool IsTemporaryNameOf(std::string_view entry, std::string_view base) {
  if (!entry.starts_with(base)) return false;
  entry.remove_prefix(base.size());
  if (!entry.starts_with(kTemporaryInfix)) return false;
  entry.remove_prefix(kTemporaryInfix.size());
  return entry.size() == kRandomSuffixLength &&
         entry.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string RandomSuffix() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device device;
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (const unsigned char byte : bytes) {
    suffix.push_back(kHex[byte >> 4]);
    suffix.push_back(kHex[byte & 0xF]);
  }
  return suffix;
}

// The rename is only durable once the folder's entry is on disk too.
void SyncFolder(const std::string& path) {
  const FileDescriptor folder(::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Removes `name` under `parent_fd`; `shown` is its path for failure texts.
Error RemoveAt(int parent_fd, const char* name, const std::string& shown) {
  if (::unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT) return Error();
  const int unlink_errno = errno;
  if (unlink_errno != EISDIR && unlink_errno != EPERM) {
    return OSError("unlinkat", shown, unlink_errno);
  }

  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Error();
    // EPERM also refuses a file that may not be removed (immutable, or in a folder that
    // forbids it): that, not the failed guess that it was a folder, is the cause.
    if (errno == ENOTDIR) return OSError("unlinkat", shown, unlink_errno);
    return OSError("open", shown, errno);
  }
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    const int err = errno;
    ::close(fd);
    return OSError("open", shown, err);
  }
  std::vector<std::string> children;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view child = entry->d_name;
    if (child != "." && child != "..") children.emplace_back(child);
  }
  Error first;
  for (const std::string& child : children) {
    Error err = RemoveAt(::dirfd(folder), child.c_str(), shown + "/" + child);
    if (err && !first) first = err;
  }
  ::closedir(folder);
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = OSError("unlinkat", shown, errno);
  }
  return first;
}

}  // namespace

Error WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return OSError("write", name, errno);
    }
    // Never for a non-empty buffer in practice, but it must not loop for good.
    if (written == 0) return Errorf("write {}: short write", name);
    data.remove_prefix(static_cast<size_t>(written));
  }
  return Error();
}

Result<FileDescriptor> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK keeps open() from waiting for a FIFO's writer; O_NOCTTY keeps a terminal
  // named here from becoming the process's.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return OSError("open", path, errno);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return OSError("stat", path, errno);
  // A folder never blocks; its first read fails with "is a directory", the failure that
  // callers report for it.
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    return Errorf("open {}: not a regular file", path);
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return OSError("fcntl", path, errno);
  }
  return file;
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  Result<FileDescriptor> opened = OpenRegularFile(path);
  if (!opened.ok()) return opened.error();
  const FileDescriptor& file = *opened;
  const auto too_large = [&] {
    return Errorf("read {}: file is larger than {} bytes", path, max_bytes);
  };
  std::string data;
  struct stat info;
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
    if (static_cast<uintmax_t>(info.st_size) > max_bytes) return too_large();
    data.reserve(static_cast<size_t>(info.st_size));
  }
  char buffer[64 * 1024];
  while (true) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return OSError("read", path, errno);
    }
    if (count == 0) break;
    // A file that grows while it is read is held to the bound all the same.
    if (static_cast<size_t>(count) > max_bytes - data.size()) return too_large();
    data.append(buffer, static_cast<size_t>(count));
  }
  return data;
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (file.get() < 0) return OSError("open", path, errno);
  if (Error err = WriteAll(file.get(), data, path)) return err;
  if (file.Close() != 0) return OSError("close", path, errno);
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path + std::string(kTemporaryInfix) + RandomSuffix();
    // Owner-only until the data is complete; the final mode is set on the descriptor.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return OSError("open", temp, errno);
  }
  if (fd < 0) return OSError("open", temp, EEXIST);
  FileDescriptor file(fd);

  Error err = WriteAll(file.get(), data, temp);
  if (!err && ::fchmod(file.get(), mode) != 0) err = OSError("chmod", temp, errno);
  if (!err && ::fsync(file.get()) != 0) err = OSError("sync", temp, errno);
  if (file.Close() != 0 && !err) err = OSError("close", temp, errno);
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = OSError("rename", temp + " " + path, errno);
  }
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  SyncFolder(path);
  return Error();
}

Result<std::vector<std::string>> FolderNames(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(path.c_str()), &::closedir);
  if (!folder) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return OSError("open", path, errno);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return OSError("readdir", path, errno);
  return names;
}

Error RemoveAtomicWriteLeftovers(const std::string& path, std::vector<std::string>* removed) {
  const std::string folder = DirName(path);
  Result<std::vector<std::string>> names = FolderNames(folder);
  if (!names.ok()) return names.error();
  const std::string base = BaseName(path);
  Error first;
  for (const std::string& name : *names) {
    if (!IsTemporaryNameOf(name, base)) continue;
    const std::string leftover = JoinPath(folder, name);
    if (::unlink(leftover.c_str()) == 0) {
      removed->push_back(leftover);
    } else if (errno != ENOENT && !first) {
      first = OSError("remove", leftover, errno);
    }
  }
  return first;
}

Error EmptyFolder(const std::string& path, std::vector<std::string>* removed) {
  Result<std::vector<std::string>> names = FolderNames(path);
  if (!names.ok()) return names.error();
  Error first;
  for (const std::string& name : *names) {
    const std::string entry = JoinPath(path, name);
    if (Error err = RemoveAll(entry)) {
      if (!first) first = err;
    } else {
      removed->push_back(entry);
    }
  }
  return first;
}

Error MakeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return OSError("mkdir", path, ENOENT);
  // Every prefix that ends an element, the full path last.
  std::vector<std::string> prefixes;
  for (size_t i = 1; i <= path.size(); ++i) {
    if ((i == path.size() || path[i] == '/') && path[i - 1] != '/')
      prefixes.push_back(path.substr(0, i));
  }
  for (const std::string& prefix : prefixes) {
    struct stat info;
    if (::stat(prefix.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return OSError("mkdir", prefix, ENOTDIR);
      continue;
    }
    if (::mkdir(prefix.c_str(), mode) != 0) {
      const int err = errno;
      // Another process may have made it in the meantime.
      if (IsFolder(prefix)) continue;
      return OSError("mkdir", prefix, err);
    }
  }
  return Error();
}

Error RemoveAll(const std::string& path) {
  const std::string last = BaseName(path);
  if (path.empty() || last == "." || last == "..") return OSError("remove", path, EINVAL);
  return RemoveAt(AT_FDCWD, path.c_str(), path);
}

bool PathExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 || errno != ENOENT;
}

}  // namespace util
