// Facts about the machine for the analytics user's properties.
#pragma once

#include <string>

#include "sysutil/process.h"
#include "util/error.h"

namespace sysutil {

struct MachineInfo {
  std::string go_os;     // the operating system the process is built for: "linux"
  std::string kernel;    // uname field 1: kernel name
  std::string core;      // uname field 2: kernel release
  std::string platform;  // uname field 3: hardware platform
  std::string os;        // uname field 4: operating system
  std::string hostname;  // empty when it cannot be read
  int cpus = 0;          // logical processors this process may run on
};

struct MachineIdFiles {
  std::string dbus = "/var/lib/dbus/machine-id";
  std::string etc = "/etc/machine-id";
};

// The machine id from the D-Bus file, else from /etc; trimmed of line feeds and then
// white space. Both missing: "failed to read dbus file: <second failure>".
util::Result<std::string> GetMachineID(const MachineIdFiles& files = {});

// Kernel and operating system as `uname -srio` reports them, plus host name and CPU
// count. `process` sets the environment `uname` is found and run with.
util::Result<MachineInfo> GetMachineInfo(const ProcessOptions& process = {});

// The number of processors in this process's affinity mask (at least 1).
int CountCPUs();
// The host name, or empty when it cannot be read.
std::string Hostname();

}  // namespace sysutil
