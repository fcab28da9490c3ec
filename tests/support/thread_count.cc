/*
 * Counts the entries of /proc/self/task other than dot names, one per thread, and gives 0 when the
 * folder cannot be opened.
 */
#include "support/thread_count.h"

#include <dirent.h>

namespace testsupport {

std::size_t ThreadCount() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace testsupport
