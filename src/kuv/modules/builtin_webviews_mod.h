// The webviews module, forwarded to the platform. The platform's webviews: attaching, loading,
// navigation, painting, audio, editing, zoom, developer tools and page scripts and styles.
#pragma once

#include <memory>

#include "kuv/modules/forwarded_module.h"

namespace kuv {

using ModuleWebviewsLoader = ForwardedModuleLoader;
using ModuleWebviewsInstance = ForwardedModuleInstance;

// The module's manifest and its functions and events, in order.
const ForwardedModuleTable& WebviewsModuleTable();

std::shared_ptr<IModuleLoader> NewWebviewsModule(const ModuleLoaderEngine& engine,
                                                 const ToggleLibraryModulePermissions& permissions);

}  // namespace kuv
