// The websessions module, forwarded to the platform. The platform's web sessions: downloads,
// browser extensions, cookies, network, web request filters, certificates, permission requests,
// proxy, cache and storage.
#pragma once

#include <memory>

#include "kuv/modules/forwarded_module.h"

namespace kuv {

using ModuleWebsessionsLoader = ForwardedModuleLoader;
using ModuleWebsessionsInstance = ForwardedModuleInstance;

// The module's manifest and its functions and events, in order.
const ForwardedModuleTable& WebsessionsModuleTable();

std::shared_ptr<IModuleLoader> NewWebsessionsModule(
    const ModuleLoaderEngine& engine, const ToggleLibraryModulePermissions& permissions);

}  // namespace kuv
