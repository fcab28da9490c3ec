/*
 * Supplies the table behind the windows module: a manifest, 87 function names and 22 event names,
 * with no window logic of its own. The generic forwarded-module loader reads the table, turning
 * each function into a platform request and each event into an object that a platform dispatch
 * fires. That loader keeps a reference to the table, so the table and the arrays its spans point
 * at have static lifetime.
 */
#include "kuv/modules/builtin_windows_mod.h"

#include <array>
#include <string_view>

namespace kuv {

namespace {

// Each string is both the property the script sees and the tail of the platform request, so
// "getBounds" is sent as "kuv.windows.getBounds" and a respelling changes both. The array size
// must follow the list: a size of 88 with these 87 names would still compile and add an empty name
// at the end.
constexpr std::array<std::string_view, 87> kFunctions{
    "get",
    "query",
    "create",
    "remove",
    "update",
    "focus",
    "unfocus",
    "isFocused",
    "show",
    "hide",
    "isVisible",
    "maximize",
    "unmaximize",
    "isMaximized",
    "minimize",
    "restore",
    "isMinimized",
    "setFullscreen",
    "isFullscreen",
    "getPlatformVibrancy",
    "getPlatformDarkMode",
    "getSystemDarkMode",
    "setVibrancy",
    "hasVibrancy",
    "setDarkMode",
    "hasDarkMode",
    "setBackgroundColor",
    "getBackgroundColor",
    "setOpacity",
    "getOpacity",
    "setShadow",
    "hasShadow",
    "setTitle",
    "getTitle",
    "setTitleButtonsPosition",
    "getTitleButtonsPosition",
    "getInsetSize",
    "setEnabled",
    "isEnabled",
    "setResizable",
    "isResizable",
    "setMovable",
    "isMovable",
    "setMinimizable",
    "isMinimizable",
    "setMaximizable",
    "isMaximizable",
    "setFullscreenable",
    "isFullscreenable",
    "setClosable",
    "isClosable",
    "setBounds",
    "getBounds",
    "setContentBounds",
    "getContentBounds",
    "getNormalBounds",
    "setSize",
    "getSize",
    "setContentSize",
    "getContentSize",
    "setMinimumSize",
    "getMinimumSize",
    "setMaximumSize",
    "getMaximumSize",
    "setAspectRatio",
    "setPosition",
    "getPosition",
    "center",
    "setAlwaysOnTop",
    "isAlwaysOnTop",
    "moveTop",
    "setParentWindow",
    "getParentWindow",
    "getChildWindows",
    "removeParentWindow",
    "setAutoHideMenu",
    "isMenuAutoHide",
    "setMenuVisibility",
    "isMenuVisible",
    "setMenu",
    "removeMenu",
    "openContextMenu",
    "closeContextMenu",
    "setIcon",
    "setFlashing",
    "setSkipTaskbar",
    "setAutoHideCursor",
};

// An event's position here is the index its dispatch handler carries: "onCreated" is 0 and
// "onMoved" is 18, fired by "kuv.windows.onMoved.dispatch".
constexpr std::array<std::string_view, 22> kEvents{
    "onCreated",
    "onRemoved",
    "onClosed",
    "onFocused",
    "onUnfocused",
    "onShown",
    "onHidden",
    "onEnteredFullscreen",
    "onExitedFullscreen",
    "onUpdatedVibrancy",
    "onUpdatedDarkMode",
    "onUpdatedGlobalVibrancy",
    "onUpdatedGlobalDarkMode",
    "onMaximized",
    "onUnmaximized",
    "onMinimized",
    "onRestored",
    "onResized",
    "onMoved",
    "onMenuClicked",
    "onContextMenuClicked",
    "onContextMenuClosed",
};

}  // namespace

const ForwardedModuleTable& WindowsModuleTable() {
  // Built once, on the first call, and alive until the program ends, so the returned reference
  // stays valid for loaders and instances that store it.
  static const ForwardedModuleTable table{
      .description =
          {
              .id = "windows",
              .name = "Window management",
              .version = "1.2.1",
              .description = "Allows creation and management of windows",
              .permissions =
                  {
                      {"external.query", "Allows querying windows by other extensions"},
                      {"external.remove", "Allows removal of windows by other extensions"},
                      {"external.update", "Allows updating of windows by other extensions"},
                      {"external.events",
                       "Allows receiving events from windows by other extensions"},
                  },
          },
      .functions = kFunctions,
      .events = kEvents,
  };
  return table;
}

std::shared_ptr<IModuleLoader> NewWindowsModule(const ModuleLoaderEngine& engine,
                                                const ToggleLibraryModulePermissions& permissions) {
  return NewForwardedModule(WindowsModuleTable(), engine, permissions);
}

}  // namespace kuv
