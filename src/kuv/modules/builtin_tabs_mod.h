// The tabs module, forwarded to the platform. The platform's tabs of the dashboard.
#pragma once

#include <memory>

#include "kuv/modules/forwarded_module.h"

namespace kuv {

using ModuleTabsLoader = ForwardedModuleLoader;
using ModuleTabsInstance = ForwardedModuleInstance;

// The module's manifest and its functions and events, in order.
const ForwardedModuleTable& TabsModuleTable();

std::shared_ptr<IModuleLoader> NewTabsModule(const ModuleLoaderEngine& engine,
                                             const ToggleLibraryModulePermissions& permissions);

}  // namespace kuv
