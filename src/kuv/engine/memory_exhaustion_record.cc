#include "kuv/engine/memory_exhaustion_record.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "util/file.h"
#include "util/path.h"

namespace kuv {

namespace {

constexpr size_t kMaxRecordSize = 4096;

}  // namespace

std::string MemoryExhaustionRecordPath(std::string_view directory_data) {
  return util::JoinPath(directory_data, kMemoryExhaustionRecordFile);
}

std::string MemoryExhaustionRecord(std::string_view extension_id) {
  std::string record(extension_id);
  record += '\n';
  return record;
}

util::Result<std::optional<std::string>> ReadMemoryExhaustionRecord(
    std::string_view directory_data) {
  const std::string path = MemoryExhaustionRecordPath(directory_data);
  util::Result<util::FileDescriptor> file = util::OpenRegularFile(path);
  if (!file.ok()) {
    if (util::IsNotExist(file.error())) return std::optional<std::string>();
    return file.error();
  }
  std::array<char, kMaxRecordSize> buffer;
  size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t n = ::read(file->get(), buffer.data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::OSError("read", path, errno);
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  std::string_view id(buffer.data(), size);
  if (const size_t end = id.find('\n'); end != std::string_view::npos) id = id.substr(0, end);
  return std::optional<std::string>(std::string(id));
}

util::Error RemoveMemoryExhaustionRecord(std::string_view directory_data) {
  const std::string path = MemoryExhaustionRecordPath(directory_data);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::OSError("remove", path, errno);
  return {};
}

util::Error MemoryExhaustedError() {
  return util::NewError(
      "scripts stopped: the extension exhausted its memory and ended the previous run");
}

}  // namespace kuv
