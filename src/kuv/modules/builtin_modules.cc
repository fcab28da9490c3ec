#include "kuv/modules/builtin_modules.h"

#include "kuv/modules/builtin_console_mod.h"
#include "kuv/modules/builtin_runtime_mod.h"
#include "kuv/modules/builtin_tabs_mod.h"
#include "kuv/modules/builtin_timers_mod.h"
#include "kuv/modules/builtin_websessions_mod.h"
#include "kuv/modules/builtin_webviews_mod.h"
#include "kuv/modules/builtin_windows_mod.h"

namespace kuv {

void RegisterBuiltinModules(ModuleLoaders& loaders) {
  loaders.Register("timers", NewTimersModule);
  loaders.Register("console", NewConsoleModule);
  loaders.Register("runtime", NewRuntimeModule);
  loaders.Register("tabs", NewTabsModule);
  loaders.Register("windows", NewWindowsModule);
  loaders.Register("websessions", NewWebsessionsModule);
  loaders.Register("webviews", NewWebviewsModule);
}

// Filled by a call rather than by static initialisers in the modules' files: a static
// library drops object files nobody refers to, and with them such a registration.
ModuleLoaders& BuiltinModuleLoaders() {
  static ModuleLoaders loaders = [] {
    ModuleLoaders made;
    RegisterBuiltinModules(made);
    return made;
  }();
  return loaders;
}

}  // namespace kuv
