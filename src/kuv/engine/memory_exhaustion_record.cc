/*
 * Composes, reads back and removes the one-line file in the data folder that names an extension.
 * Reading sorts what it finds into three results: both fields empty when nothing is there, a
 * description in `unusable` when it is no valid record, or the id. An error comes back only when
 * the path cannot be examined, opened or read. Reading and removal build the path with the same
 * helper, so they act on the same entry.
 */
#include "kuv/engine/memory_exhaustion_record.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "util/excerpt.h"
#include "util/file.h"
#include "util/json.h"
#include "util/path.h"

namespace kuv {

namespace {

constexpr size_t kMaxRecordSize = 4096;
// What a warning quotes of a record that is not one.
constexpr size_t kQuotedBytes = 64;

// An id as the handler writes it: printable ASCII without spaces, and nothing else.
bool IsRecordID(std::string_view id) {
  // Bytes from 0x80 up fail whether char is signed (negative, so below the space) or unsigned
  // (above 0x7f).
  return !id.empty() &&
         std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

std::string MemoryExhaustionRecordPath(std::string_view directory_data) {
  return util::JoinPath(directory_data, kMemoryExhaustionRecordFile);
}

std::string MemoryExhaustionRecord(std::string_view extension_id) {
  std::string record(extension_id);
  record += '\n';
  return record;
}

util::Result<MemoryExhaustionRecordFound> ReadMemoryExhaustionRecord(
    std::string_view directory_data) {
  const std::string path = MemoryExhaustionRecordPath(directory_data);
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return MemoryExhaustionRecordFound{};
    return util::OSError("lstat", path, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return MemoryExhaustionRecordFound{.extension_id = {}, .unusable = KindOf(info.st_mode)};
  }
  // The entry can vanish after the lstat, so a missing file here also counts as no record.
  util::Result<util::FileDescriptor> file = util::OpenRegularFile(path);
  if (!file.ok()) {
    if (util::IsNotExist(file.error())) return MemoryExhaustionRecordFound{};
    return file.error();
  }
  // The extra byte tells a full-size record from a longer file: 4096 bytes pass the size check,
  // 4097 do not.
  std::array<char, kMaxRecordSize + 1> buffer;
  size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t n = ::read(file->get(), buffer.data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::OSError("read", path, errno);
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  const std::string_view text(buffer.data(), size);
  if (size == 0)
    return MemoryExhaustionRecordFound{.extension_id = {}, .unusable = "an empty file"};
  // `size` stops at 4097 however long the file is, so the message takes the length from lstat.
  if (size > kMaxRecordSize) {
    return MemoryExhaustionRecordFound{
        .extension_id = {},
        .unusable = fmt::format("a file of {} bytes, longer than any record", info.st_size)};
  }
  // With "abc\n", size is 4 and the id is "abc". A lone "\n" leaves an empty id, and "a\nb\n"
  // keeps an inner line feed; both are refused.
  if (text.back() != '\n' || !IsRecordID(text.substr(0, size - 1))) {
    return MemoryExhaustionRecordFound{
        .extension_id = {},
        .unusable = fmt::format("{} bytes that name no extension id: {}", size,
                                util::Quote(util::Excerpt(text, kQuotedBytes)))};
  }
  return MemoryExhaustionRecordFound{.extension_id = std::string(text.substr(0, size - 1)),
                                     .unusable = {}};
}

util::Error RemoveMemoryExhaustionRecord(std::string_view directory_data) {
  return util::RemoveAll(MemoryExhaustionRecordPath(directory_data));
}

util::Error MemoryExhaustedError() {
  return util::NewError(
      "scripts stopped: the extension exhausted its memory and ended the previous run");
}

}  // namespace kuv
