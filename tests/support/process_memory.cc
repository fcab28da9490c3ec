/*
 * Reads the process's memory figures from procfs and restarts the kernel's count of the peak.
 */
#include "support/process_memory.h"

#include <fstream>
#include <string>

namespace testsupport {
namespace {

size_t StatusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // stoul skips the blanks after the colon and stops at the unit: "VmRSS:    1234 kB" gives
    // 1234.
    if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
  }
  return 0;
}

}  // namespace

size_t ResidentKiB() { return StatusKiB("VmRSS"); }

size_t PeakResidentKiB() { return StatusKiB("VmHWM"); }

bool ResetPeakResident() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  // Without the flush a refused write would not show in good().
  clear_refs.flush();
  return clear_refs.good();
}

}  // namespace testsupport
