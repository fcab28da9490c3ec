// Context switches of the whole process so far, voluntary and not. The benchmarks run
// both ends of a channel in one process, so the difference over a run counts every
// hand-off between threads that a round trip takes.
#pragma once

#include <sys/resource.h>

namespace benchutil {

inline double ProcessContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

}  // namespace benchutil
