// How many threads the test process runs now, from /proc/self/task: to show that a flood
// of work does not take a thread per item.
#pragma once

#include <cstddef>

namespace testsupport {

std::size_t ThreadCount();

}  // namespace testsupport
