// The data folder's parts that the control object knows by name, and the tidying of
// what an earlier run, cut short, left in it.
#pragma once

#include <string>

#include "util/logger.h"

namespace control {

// Installed extensions and the installers' work files, under the data folder.
inline constexpr char kExtensionsFolder[] = "extensions";
inline constexpr char kTemporaryFolder[] = "tmp";

// Run at start, before anything writes to the data folder: empties the installers' work
// folder (installers never outlive the process, so whatever is there is left by a crash)
// and removes the temporary files of interrupted writes of the settings files, with one
// INFO line naming what went. Folders under "extensions" that the library does not list
// are kept, since the user may want them, and named once at WARN. Failures are logged;
// none stops the start.
void CleanDataFolder(const std::string& directory_data, util::Logger& logger);

}  // namespace control
