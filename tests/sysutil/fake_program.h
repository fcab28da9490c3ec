// Shell scripts that stand in for system programs (`uname`, `gnome-extensions`) in a
// test folder, and the environment that puts that folder first on a child's PATH
// without touching the test process's own environment.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

// Writes `folder`/bin/`name` as an executable "#!/bin/sh" script with `body`.
inline std::string WriteFakeProgram(const TempDir& folder, const std::string& name,
                                    const std::string& body) {
  const std::string path = folder.WriteFile("bin/" + name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A child environment whose PATH finds the fake programs first, then the system's.
inline std::vector<std::string> FakeProgramEnvironment(const TempDir& folder) {
  return {"PATH=" + folder.Join("bin") + ":/usr/bin:/bin", "LC_ALL=C"};
}

}  // namespace testsupport
