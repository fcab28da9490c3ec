#include "jsengine/v8_oom_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace jsengine::internal {

bool WriteOomRecord(const char* path, const char* data, size_t size) {
  if (path == nullptr || (data == nullptr && size > 0)) return false;
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool written = true;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  // The process ends right after this: the record must be on disk by then.
  if (written && ::fsync(fd) != 0) written = false;
  ::close(fd);
  return written;
}

}  // namespace jsengine::internal
