// The test process's own memory, from /proc/self: to show that an input without end does
// not grow it without end.
#pragma once

#include <cstddef>

namespace testsupport {

// The resident set now, and its peak since the start or the last ResetPeakResident.
size_t ResidentKiB();
size_t PeakResidentKiB();
// Starts a new peak at the present size; false when the kernel does not allow it (the
// peak then counts from the start of the process).
bool ResetPeakResident();

}  // namespace testsupport
