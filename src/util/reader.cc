#include "util/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace util {

const Error& ErrEOF() {
  static const Error eof = NewError("EOF");
  return eof;
}

const Error& ErrUnexpectedEOF() {
  static const Error unexpected = NewError("unexpected EOF");
  return unexpected;
}

ReadResult ReadFull(Reader& reader, std::span<char> buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    const ReadResult part = reader.Read(buffer.subspan(filled));
    filled += part.count;
    if (filled == buffer.size()) break;
    if (part.error) {
      if (Is(part.error, ErrEOF())) return {filled, filled == 0 ? ErrEOF() : ErrUnexpectedEOF()};
      return {filled, part.error};
    }
  }
  return {filled, {}};
}

Result<std::unique_ptr<File>> File::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OSError("open", path, errno);
  struct stat info = {};
  if (::fstat(fd, &info) != 0) {
    const int saved = errno;
    ::close(fd);
    return OSError("stat", path, saved);
  }
  return std::unique_ptr<File>(new File(fd, path, static_cast<int64_t>(info.st_size)));
}

File::~File() { ::close(fd_); }

ReadResult File::Read(std::span<char> buffer) {
  if (buffer.empty()) return {};
  while (true) {
    const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
    if (count > 0) return {static_cast<size_t>(count), {}};
    if (count == 0) return {0, ErrEOF()};
    if (errno != EINTR) return {0, OSError("read", path_, errno)};
  }
}

ReadResult File::ReadAt(std::span<char> buffer, int64_t offset) const {
  if (offset < 0) return {0, NewError("negative offset")};
  size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t count = ::pread(fd_, buffer.data() + filled, buffer.size() - filled,
                                  static_cast<off_t>(offset + static_cast<int64_t>(filled)));
    if (count > 0) {
      filled += static_cast<size_t>(count);
    } else if (count == 0) {
      return {filled, ErrEOF()};
    } else if (errno != EINTR) {
      return {filled, OSError("read", path_, errno)};
    }
  }
  return {filled, {}};
}

}  // namespace util
