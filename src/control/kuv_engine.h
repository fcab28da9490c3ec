// The extension engine the process runs, made from the control object's parts.
#pragma once

#include "control/control.h"

namespace control {

// kuv::NewEngine with the engine's folders below the data directory: "extensions" for
// the installed extensions and "tmp" for the installers' work files.
util::Result<std::shared_ptr<kuv::IEngine>> NewKuvEngine(const EngineParts& parts);

}  // namespace control
