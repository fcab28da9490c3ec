// Byte sources read in order (`Reader`) or by offset (`ReaderAt`), the end-of-data
// failures they share, and a file that is both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "util/error.h"

namespace util {

// The data ended before anything was read.
const Error& ErrEOF();
// The data ended part way through a read that needed more.
const Error& ErrUnexpectedEOF();

struct ReadResult {
  size_t count = 0;
  // Set whenever `count` is short of what was asked (ErrEOF at the end of the data).
  Error error;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to `buffer.size()` bytes from the current position; 0 and ErrEOF at the end.
  virtual ReadResult Read(std::span<char> buffer) = 0;
};

// Safe to call from several threads at once.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Fills `buffer` from `offset`; a short count always comes with a failure.
  virtual ReadResult ReadAt(std::span<char> buffer, int64_t offset) const = 0;
  // In bytes; -1 when unknown.
  virtual int64_t Size() const = 0;
};

// Fills `buffer` from `reader`: ErrEOF when nothing was read, ErrUnexpectedEOF when the
// data ended part way.
ReadResult ReadFull(Reader& reader, std::span<char> buffer);

// A file opened for reading. Its size is taken when it is opened.
class File final : public Reader, public ReaderAt {
 public:
  // Opens through OpenRegularFile: never waits in the open, and refuses anything but a
  // regular file. Fails with "open <path>: <errno text>".
  static Result<std::unique_ptr<File>> Open(const std::string& path);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  ReadResult Read(std::span<char> buffer) override;
  ReadResult ReadAt(std::span<char> buffer, int64_t offset) const override;
  int64_t Size() const override { return size_; }
  const std::string& path() const { return path_; }

 private:
  File(int fd, std::string path, int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}

  int fd_;
  std::string path_;
  int64_t size_;
};

}  // namespace util
