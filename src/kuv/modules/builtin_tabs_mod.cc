/*
 * Describes the tabs module as pure data and hands it to the shared forwarding code, with no tab
 * logic of its own. Two compile-time name lists and a manifest go into one table, from which the
 * loader is made.
 */
#include "kuv/modules/builtin_tabs_mod.h"

#include <array>
#include <string_view>

namespace kuv {

namespace {

// The size is written out by hand: a ninth name fails to compile until 8 is raised, while removing
// one without lowering it leaves an empty name at the end.
constexpr std::array<std::string_view, 8> kFunctions{
    "get", "query", "create", "remove", "update", "click", "clickMute", "clickClose",
};

constexpr std::array<std::string_view, 6> kEvents{
    "onCreated", "onRemoved", "onUpdated", "onClicked", "onClickedMute", "onClickedClose",
};

}  // namespace

const ForwardedModuleTable& TabsModuleTable() {
  // Built on the first call and kept until the process exits, so the returned reference stays
  // valid.
  static const ForwardedModuleTable table{
      .description =
          {
              .id = "tabs",
              .name = "Dashboard tabs",
              .version = "1.1.0",
              .description = "Allows creation and management of tabs",
              .permissions =
                  {
                      {"external.query", "Allows querying tabs by other extensions"},
                      {"external.remove", "Allows removal of tabs by other extensions"},
                      {"external.update", "Allows updating of tabs by other extensions"},
                      {"external.events", "Allows receiving events from tabs by other extensions"},
                  },
          },
      .functions = kFunctions,
      .events = kEvents,
  };
  return table;
}

std::shared_ptr<IModuleLoader> NewTabsModule(const ModuleLoaderEngine& engine,
                                             const ToggleLibraryModulePermissions& permissions) {
  return NewForwardedModule(TabsModuleTable(), engine, permissions);
}

}  // namespace kuv
