#include "util/zip_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

namespace util {

namespace {

constexpr std::string_view kEndOfDirectory("PK\x05\x06", 4);
constexpr std::string_view kZip64Locator("PK\x06\x07", 4);
constexpr std::string_view kZip64EndOfDirectory("PK\x06\x06", 4);
constexpr int64_t kEndOfDirectorySize = 22;
constexpr int64_t kZip64LocatorSize = 20;
constexpr int64_t kZip64EndOfDirectorySize = 56;
constexpr int64_t kMaxCommentSize = 0xFFFF;

uint64_t LittleEndian(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// libzip's texts begin with a capital letter; ours do not.
std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error ZipErrorText(zip_error_t* error) { return NewError(LowerFirst(zip_error_strerror(error))); }

// The version-made-by systems whose attributes carry a Unix mode in the high 16 bits.
constexpr uint8_t kSystemUnix = 3;
constexpr uint8_t kSystemMacOS = 19;
constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosDirectory = 0x10;

void SetEntryMode(uint8_t system, uint32_t attributes, ZipEntry& entry) {
  const uint32_t unix_mode = attributes >> 16;
  // A Unix entry whose mode is all zero recorded none (some archivers write it so);
  // taken literally it would make files nobody may read.
  if ((system == kSystemUnix || system == kSystemMacOS) && unix_mode != 0) {
    entry.is_directory = (unix_mode & S_IFMT) == S_IFDIR;
    entry.is_symlink = (unix_mode & S_IFMT) == S_IFLNK;
    entry.mode = unix_mode & 0777;
  } else {
    entry.is_directory = (attributes & kDosDirectory) != 0;
    entry.mode = entry.is_directory ? 0777 : (attributes & kDosReadOnly) ? 0444 : 0666;
  }
  if (entry.name.ends_with('/')) {
    entry.is_directory = true;
    entry.is_symlink = false;
  }
}

struct Zip64EndRecord {
  int64_t position = 0;  // in the source
  uint64_t directory_size = 0;
  uint64_t directory_offset = 0;
};

// Whether `record` (its first bytes) is a Zip64 end record that ends where its locator
// begins: its size field counts what follows the first 12 bytes, an extensible data
// sector included.
bool IsZip64EndRecordBefore(std::string_view record, int64_t position, int64_t locator) {
  if (record.size() < static_cast<size_t>(kZip64EndOfDirectorySize) ||
      record.substr(0, 4) != kZip64EndOfDirectory) {
    return false;
  }
  const uint64_t size = LittleEndian(record, 4, 8);
  return size >= static_cast<uint64_t>(kZip64EndOfDirectorySize - 12) &&
         size + 12 == static_cast<uint64_t>(locator - position);
}

Zip64EndRecord ReadZip64EndRecord(std::string_view record, int64_t position) {
  return {position, LittleEndian(record, 40, 8), LittleEndian(record, 48, 8)};
}

// The Zip64 end record of the locator at `locator`, which records `recorded` as its
// offset from the archive's start. With nothing in front of the archive it is right
// there; otherwise it is the record that ends at the locator, looked for backwards in
// the tail already read.
std::optional<Zip64EndRecord> FindZip64EndRecord(const ReaderAt& source, std::string_view tail,
                                                 int64_t tail_start, int64_t locator,
                                                 uint64_t recorded) {
  if (recorded <= static_cast<uint64_t>(locator)) {
    const auto position = static_cast<int64_t>(recorded);
    std::string record(static_cast<size_t>(kZip64EndOfDirectorySize), '\0');
    if (position >= tail_start &&
        position + kZip64EndOfDirectorySize <= tail_start + static_cast<int64_t>(tail.size())) {
      record = std::string(tail.substr(static_cast<size_t>(position - tail_start), record.size()));
    } else if (source.ReadAt(record, position).count < record.size()) {
      record.clear();
    }
    if (IsZip64EndRecordBefore(record, position, locator)) {
      return ReadZip64EndRecord(record, position);
    }
  }
  for (int64_t at = locator - tail_start - kZip64EndOfDirectorySize; at >= 0; --at) {
    const std::string_view record = tail.substr(static_cast<size_t>(at));
    if (IsZip64EndRecordBefore(record, tail_start + at, locator)) {
      return ReadZip64EndRecord(record, tail_start + at);
    }
  }
  return std::nullopt;
}

}  // namespace

// The open archive and the window of the source it reads: libzip sees the bytes from
// the archive's start to the end of the source as the whole file.
class ZipEntryReader::Handle {
 public:
  Handle(std::shared_ptr<const ReaderAt> source, int64_t start, int64_t length)
      : source_(std::move(source)), start_(start), length_(length) {
    zip_error_init(&error_);
  }
  ~Handle() {
    if (archive_ != nullptr) zip_discard(archive_);
    zip_error_fini(&error_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  Error OpenArchive() {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(&Handle::Callback, this, &error);
    if (source == nullptr) {
      Error err = ZipErrorText(&error);
      zip_error_fini(&error);
      return err;
    }
    read_error_ = {};
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive_ == nullptr) {
      zip_source_free(source);
      Error err = read_error_ ? read_error_ : ZipErrorText(&error);
      zip_error_fini(&error);
      return err;
    }
    zip_error_fini(&error);
    return {};
  }

  zip_t* archive() const { return archive_; }
  // The source's failure behind the last libzip failure, if that is what it was.
  Error TakeReadError() { return std::exchange(read_error_, Error()); }

 private:
  static zip_int64_t Callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    return static_cast<Handle*>(user)->Command(data, length, cmd);
  }

  zip_int64_t Command(void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        position_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const int64_t count = std::min<int64_t>(static_cast<int64_t>(length), length_ - position_);
        if (count <= 0) return 0;
        const ReadResult read = source_->ReadAt(
            std::span(static_cast<char*>(data), static_cast<size_t>(count)), start_ + position_);
        if (read.count < static_cast<size_t>(count)) {
          read_error_ = read.error ? read.error : ErrUnexpectedEOF();
          zip_error_set(&error_, ZIP_ER_READ, EIO);
          return -1;
        }
        position_ += count;
        return count;
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        if (length < sizeof(zip_stat_t)) {
          zip_error_set(&error_, ZIP_ER_INVAL, 0);
          return -1;
        }
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = static_cast<zip_uint64_t>(length_);
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_FREE:
        // The handle owns this state and outlives the archive.
        return 0;
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t offset = zip_source_seek_compute_offset(
            static_cast<zip_uint64_t>(position_), static_cast<zip_uint64_t>(length_), data, length,
            &error_);
        if (offset < 0) return -1;
        position_ = offset;
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return position_;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  const std::shared_ptr<const ReaderAt> source_;
  const int64_t start_;
  const int64_t length_;
  int64_t position_ = 0;
  zip_error_t error_;
  Error read_error_;
  zip_t* archive_ = nullptr;
};

Result<int64_t> FindZipArchiveStart(const ReaderAt& source) {
  const int64_t size = source.Size();
  if (size < 0) return NewError("zip: the size of the source is unknown");
  const Error not_zip = NewError("not a zip archive");
  if (size < kEndOfDirectorySize) return not_zip;

  const int64_t tail_size =
      std::min(size, kEndOfDirectorySize + kMaxCommentSize + kZip64LocatorSize);
  const int64_t tail_start = size - tail_size;
  std::string tail(static_cast<size_t>(tail_size), '\0');
  const ReadResult read = source.ReadAt(tail, tail_start);
  if (read.count < tail.size()) return read.error ? read.error : ErrUnexpectedEOF();

  // The last record whose comment fits in what follows it.
  int64_t record = -1;
  for (int64_t at = tail_size - kEndOfDirectorySize; at >= 0; --at) {
    if (std::string_view(tail).substr(static_cast<size_t>(at), 4) != kEndOfDirectory) continue;
    const auto comment = static_cast<int64_t>(LittleEndian(tail, static_cast<size_t>(at) + 20, 2));
    if (at + kEndOfDirectorySize + comment <= tail_size) {
      record = at;
      break;
    }
  }
  if (record < 0) return not_zip;

  uint64_t directory_size = LittleEndian(tail, static_cast<size_t>(record) + 12, 4);
  uint64_t directory_offset = LittleEndian(tail, static_cast<size_t>(record) + 16, 4);
  int64_t directory_end = tail_start + record;
  // A Zip64 archive keeps the real values in a record that its locator, just before
  // this one, points to.
  const int64_t locator = record - kZip64LocatorSize;
  if (locator >= 0 &&
      std::string_view(tail).substr(static_cast<size_t>(locator), 4) == kZip64Locator) {
    const auto recorded = LittleEndian(tail, static_cast<size_t>(locator) + 8, 8);
    std::optional<Zip64EndRecord> zip64 =
        FindZip64EndRecord(source, tail, tail_start, tail_start + locator, recorded);
    if (zip64) {
      directory_size = zip64->directory_size;
      directory_offset = zip64->directory_offset;
      // Offsets inside the archive count from its start: the record's recorded offset
      // tells where that is, whatever stands in front.
      if (zip64->position >= 0 && static_cast<uint64_t>(zip64->position) >= recorded &&
          directory_size <= static_cast<uint64_t>(zip64->position) &&
          directory_offset <= static_cast<uint64_t>(zip64->position) - directory_size) {
        return zip64->position - static_cast<int64_t>(recorded);
      }
      directory_end = zip64->position;
    }
  }
  if (directory_size > static_cast<uint64_t>(directory_end) ||
      directory_offset > static_cast<uint64_t>(directory_end) - directory_size) {
    // The directory claims more than there is: let the archive reader say what is wrong.
    return int64_t{0};
  }
  return directory_end - static_cast<int64_t>(directory_size + directory_offset);
}

ZipEntryReader::ZipEntryReader(std::shared_ptr<Handle> archive, zip_file_t* file,
                               const ZipEntry& entry)
    : archive_(std::move(archive)),
      file_(file),
      name_(entry.name),
      declared_size_(entry.uncompressed_size) {}

ZipEntryReader::~ZipEntryReader() = default;

ReadResult ZipEntryReader::Fail(Error error) {
  failure_ = std::move(error);
  return {0, failure_};
}

ReadResult ZipEntryReader::Read(std::span<char> buffer) {
  if (buffer.empty()) return {};
  if (failure_) return {0, failure_};
  archive_->TakeReadError();
  // Asking for no more than what is left keeps a lying entry from filling the buffer; at
  // the declared end one more byte is asked for, which must not come (and makes the
  // library check the CRC).
  const uint64_t left = declared_size_ - read_;
  char probe = 0;
  const std::span<char> target = left == 0 ? std::span<char>(&probe, 1)
                                           : buffer.first(std::min<uint64_t>(buffer.size(), left));
  const zip_int64_t count = zip_fread(file_.get(), target.data(), target.size());
  if (count > 0 && left == 0) {
    return Fail(Errorf("zip entry {} holds more than its declared size {}", name_, declared_size_));
  }
  if (count > 0) {
    read_ += static_cast<uint64_t>(count);
    return {static_cast<size_t>(count), {}};
  }
  if (count == 0) {
    if (left > 0) {
      return Fail(
          Errorf("zip entry {} holds less than its declared size {}", name_, declared_size_));
    }
    return {0, ErrEOF()};
  }
  if (Error read_error = archive_->TakeReadError()) return {0, read_error};
  return Fail(ZipErrorText(zip_file_get_error(file_.get())));
}

ZipArchive::ZipArchive(std::shared_ptr<ZipEntryReader::Handle> handle,
                       std::vector<ZipEntry> entries, int64_t archive_offset)
    : handle_(std::move(handle)), entries_(std::move(entries)), archive_offset_(archive_offset) {}

ZipArchive::~ZipArchive() = default;

Result<std::unique_ptr<ZipArchive>> ZipArchive::Open(std::shared_ptr<const ReaderAt> source) {
  Result<int64_t> start = FindZipArchiveStart(*source);
  if (!start.ok()) return start.error();
  const int64_t length = source->Size() - *start;
  auto handle = std::make_shared<ZipEntryReader::Handle>(std::move(source), *start, length);
  if (Error err = handle->OpenArchive()) return err;

  zip_t* archive = handle->archive();
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0) {
      return ZipErrorText(zip_get_error(archive));
    }
    ZipEntry entry;
    entry.index = index;
    entry.name = stat.name != nullptr ? stat.name : "";
    entry.uncompressed_size = stat.size;
    entry.compressed_size = stat.comp_size;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) {
      return ZipErrorText(zip_get_error(archive));
    }
    SetEntryMode(system, attributes, entry);
    entries.push_back(std::move(entry));
  }
  return std::unique_ptr<ZipArchive>(new ZipArchive(std::move(handle), std::move(entries), *start));
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::OpenFile(const std::string& path) {
  Result<std::unique_ptr<File>> file = File::Open(path);
  if (!file.ok()) return file.error();
  return Open(std::shared_ptr<const ReaderAt>(std::move(*file)));
}

Result<std::unique_ptr<ZipEntryReader>> ZipArchive::OpenEntry(const ZipEntry& entry) const {
  handle_->TakeReadError();
  zip_file_t* file = zip_fopen_index(handle_->archive(), entry.index, 0);
  if (file == nullptr) {
    if (Error read_error = handle_->TakeReadError()) return read_error;
    return ZipErrorText(zip_get_error(handle_->archive()));
  }
  return std::unique_ptr<ZipEntryReader>(new ZipEntryReader(handle_, file, entry));
}

}  // namespace util
