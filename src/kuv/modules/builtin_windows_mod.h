// The windows module, forwarded to the platform. The platform's windows: state, appearance, bounds,
// stacking, menus and the taskbar.
#pragma once

#include <memory>

#include "kuv/modules/forwarded_module.h"

namespace kuv {

using ModuleWindowsLoader = ForwardedModuleLoader;
using ModuleWindowsInstance = ForwardedModuleInstance;

// The module's manifest and its functions and events, in order.
const ForwardedModuleTable& WindowsModuleTable();

std::shared_ptr<IModuleLoader> NewWindowsModule(const ModuleLoaderEngine& engine,
                                                const ToggleLibraryModulePermissions& permissions);

}  // namespace kuv
