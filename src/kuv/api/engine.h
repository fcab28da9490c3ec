// The extension engine as the web routes and the control object see it: the sum of its
// families. Whoever needs only one family takes that family's interface.
#pragma once

#include "kuv/api/engine_lifecycle.h"
#include "kuv/api/extension_installers.h"
#include "kuv/api/extensions.h"
#include "kuv/api/module_installers.h"
#include "kuv/api/modules.h"

namespace kuv {

class IEngine : public IEngineLifecycle,
                public IEngineExtensions,
                public IEngineExtensionInstallers,
                public IEngineModules,
                public IEngineModuleInstallers {};

}  // namespace kuv
