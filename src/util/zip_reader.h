// Reading zip archives over a file or any random-access source of known size. Data in
// front of the archive (the header of a signed package) is allowed: the archive is read
// from where its own directory says it starts.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/reader.h"

namespace util {

struct ZipEntry {
  uint64_t index = 0;
  // As stored, byte for byte.
  std::string name;
  uint64_t uncompressed_size = 0;
  uint64_t compressed_size = 0;
  // Permission bits (at most 0777): from the Unix mode of entries made on Unix, else
  // (and for Unix entries that recorded no mode) 0666, or 0444 for read-only entries.
  uint32_t mode = 0;
  bool is_directory = false;
  // Its content is the link's target.
  bool is_symlink = false;
};

class ZipArchive;

// The content of one entry, decompressed and checked against its CRC at the end. It
// never yields more than the size the directory declares, and data that inflates to
// more or less than that size is a failure. Keeps the archive open while it lives.
class ZipEntryReader final : public Reader {
 public:
  ~ZipEntryReader() override;
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  ReadResult Read(std::span<char> buffer) override;

  class Handle;  // the open archive, shared with the archive object

 private:
  friend class ZipArchive;
  struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
  };
  ZipEntryReader(std::shared_ptr<Handle> archive, zip_file_t* file, const ZipEntry& entry);
  ReadResult Fail(Error error);

  std::shared_ptr<Handle> archive_;
  std::unique_ptr<zip_file_t, FileCloser> file_;
  const std::string name_;
  const uint64_t declared_size_;
  uint64_t read_ = 0;
  // Kept so that every later read gives the same answer.
  Error failure_;
};

// Used from one thread at a time (entry readers included).
class ZipArchive {
 public:
  // `source` must know its size.
  static Result<std::unique_ptr<ZipArchive>> Open(std::shared_ptr<const ReaderAt> source);
  // "open <path>: ..." when the file cannot be opened.
  static Result<std::unique_ptr<ZipArchive>> OpenFile(const std::string& path);

  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // In archive order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // Bytes in front of the archive in its source.
  int64_t archive_offset() const { return archive_offset_; }
  Result<std::unique_ptr<ZipEntryReader>> OpenEntry(const ZipEntry& entry) const;

 private:
  ZipArchive(std::shared_ptr<ZipEntryReader::Handle> handle, std::vector<ZipEntry> entries,
             int64_t archive_offset);

  std::shared_ptr<ZipEntryReader::Handle> handle_;
  std::vector<ZipEntry> entries_;
  int64_t archive_offset_;
};

// Where the archive at the end of `source` starts: the end-of-central-directory
// record's offset less the directory's size and recorded offset (Zip64 records
// included). Fails when no such record is found.
Result<int64_t> FindZipArchiveStart(const ReaderAt& source);

}  // namespace util
