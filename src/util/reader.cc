/*
 * Reads files in order or by offset and reports the end of data through two shared error values.
 * ReadFull builds on Reader::Read and tells a clean end from a cut-off one, while File retries
 * interrupted system calls itself.
 */
#include "util/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/file.h"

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
    // The count is checked before the error, so a failure that arrives along with the last needed
    // byte is dropped.
    if (filled == buffer.size()) break;
    if (part.error) {
      if (Is(part.error, ErrEOF())) return {filled, filled == 0 ? ErrEOF() : ErrUnexpectedEOF()};
      return {filled, part.error};
    }
  }
  return {filled, {}};
}

Result<std::unique_ptr<File>> File::Open(const std::string& path) {
  Result<FileDescriptor> opened = OpenRegularFile(path);
  if (!opened.ok()) return opened.error();
  struct stat info = {};
  if (::fstat(opened->get(), &info) != 0) return OSError("stat", path, errno);
  const int64_t size = static_cast<int64_t>(info.st_size);
  // Release hands the descriptor over to the File, whose destructor closes it.
  return std::unique_ptr<File>(new File(opened->Release(), path, size));
}

File::~File() { ::close(fd_); }

ReadResult File::Read(std::span<char> buffer) {
  // A zero-length read returns 0, which the loop below would take for the end of the file.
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
    // pread leaves the file position alone, so this does not disturb Read.
    const ssize_t count = ::pread(fd_, buffer.data() + filled, buffer.size() - filled,
                                  static_cast<off_t>(offset + static_cast<int64_t>(filled)));
    if (count > 0) {
      filled += static_cast<size_t>(count);
    } else if (count == 0) {
      // Unlike ReadFull, a partial read also ends in ErrEOF: 8 bytes asked at offset 6 of a
      // 10-byte file give 4 and ErrEOF.
      return {filled, ErrEOF()};
    } else if (errno != EINTR) {
      return {filled, OSError("read", path_, errno)};
    }
  }
  return {filled, {}};
}

}  // namespace util
