// The seven built-in modules in the process-wide registry of module loaders
// (`BuiltinModuleLoaders`, which fills itself on first use). The control object hands
// that registry to the engine through its options.
#pragma once

#include "kuv/api/module_loaders.h"

namespace kuv {

// Adds the built-in modules to `loaders` in their fixed order: timers, console,
// runtime, tabs, windows, websessions, webviews.
void RegisterBuiltinModules(ModuleLoaders& loaders);

// The process-wide registry of the built-in modules, filled on first use and only read
// afterwards.
ModuleLoaders& BuiltinModuleLoaders();

}  // namespace kuv
