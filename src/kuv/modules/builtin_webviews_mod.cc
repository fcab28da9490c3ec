/*
 * Supplies the static description of the webviews module and creates its loader through the shared
 * forwarding code. The function and event names are fixed at compile time; the first request for
 * the table joins them with the manifest, and each later request gets the same table. Behaviour
 * for a single webview call is not implemented here, only its name is listed.
 */
#include "kuv/modules/builtin_webviews_mod.h"

#include <array>
#include <string_view>

namespace kuv {

namespace {

// These are bare names without signatures, so argument checks cannot be read off this list. The
// explicit size catches only one kind of slip: an 84th name is a compile error, but 82 names would
// compile and leave the last element empty.
constexpr std::array<std::string_view, 83> kFunctions{
    "get",
    "query",
    "create",
    "remove",
    "getCurrent",
    "attach",
    "detach",
    "moveTop",
    "getAttachedWindow",
    "setBounds",
    "getBounds",
    "setAutoResize",
    "login",
    "getLogin",
    "loadURL",
    "loadFile",
    "downloadURL",
    "getURL",
    "isLoading",
    "isLoadingMainFrame",
    "isWaitingForResponse",
    "close",
    "stop",
    "reload",
    "reloadIgnoringCache",
    "isFocused",
    "focus",
    "isOffscreen",
    "startPainting",
    "stopPainting",
    "isPainting",
    "setFrameRate",
    "getFrameRate",
    "invalidate",
    "setBackgroundThrottling",
    "getBackgroundThrottling",
    "setImageAnimationPolicy",
    "setAudioMuted",
    "isAudioMuted",
    "isCurrentlyAudible",
    "selectAll",
    "unselect",
    "setUserAgent",
    "getUserAgent",
    "insertCSS",
    "removeCSS",
    "executeJavaScript",
    "getProcessId",
    "isCrashed",
    "crash",
    "undo",
    "redo",
    "copy",
    "copyImageAt",
    "paste",
    "pasteAndMatchStyle",
    "delete",
    "replace",
    "replaceMisspelling",
    "insertText",
    "sendInput",
    "goToIndex",
    "goToOffset",
    "canGoToOffset",
    "canGoBack",
    "canGoForward",
    "clearHistory",
    "goBack",
    "goForward",
    "setZoomFactor",
    "getZoomFactor",
    "setZoomLevel",
    "getZoomLevel",
    "setVisualZoomLevelLimits",
    "openDevTools",
    "closeDevTools",
    "isDevToolsOpened",
    "isDevToolsFocused",
    "toggleDevTools",
    "inspectElement",
    "getTitle",
    "setIgnoreMenuShortcuts",
    "setBackgroundColor",
};

// The same rule holds for this size: raise or lower 37 together with the list. Some names differ
// only in their ending, such as "onLoadStopped", "onLoadFinished" and "onLoadFailed", and each is
// a separate entry.
constexpr std::array<std::string_view, 37> kEvents{
    "onCreated",
    "onRemoved",
    "onDomReady",
    "onLoadStarted",
    "onLoadStopped",
    "onLoadFinished",
    "onLoadFailed",
    "onLoadCancelled",
    "onPageTitleUpdated",
    "onPageFaviconUpdated",
    "onNavigationStarted",
    "onNavigationRedirected",
    "onNavigationDone",
    "onNavigationInPageDone",
    "onShutdown",
    "onPageUnresponsive",
    "onPageResponsive",
    "onInput",
    "onEnteredFullscreen",
    "onExitedFullscreen",
    "onZoomChanged",
    "onFocused",
    "onUnfocused",
    "onDevtoolsOpened",
    "onDevtoolsClosed",
    "onDevtoolsFocused",
    "onDevtoolsReload",
    "onLogin",
    "onMediaStarted",
    "onMediaPaused",
    "onThemeColorChanged",
    "onUpdatedTargetUrl",
    "onCursorChanged",
    "onContextMenu",
    "onPreferredSizeChanged",
    "onConsoleMessage",
    "onWindowOpen",
};

}  // namespace

const ForwardedModuleTable& WebviewsModuleTable() {
  // Static because the function returns a reference, which would dangle if the table were an
  // ordinary local. Being const, it can be read by several callers after its one initialization
  // without a lock here. "external.attach" is a permission this module declares beside the query,
  // remove, update and events ones that tabs and websessions declare too.
  static const ForwardedModuleTable table{
      .description =
          {
              .id = "webviews",
              .name = "Webview management",
              .version = "1.0.2",
              .description = "Allows creation and management of webviews",
              .permissions =
                  {
                      {"external.query", "Allows querying webviews by other extensions"},
                      {"external.remove", "Allows removal of webviews by other extensions"},
                      {"external.update", "Allows updating of webviews by other extensions"},
                      {"external.events",
                       "Allows receiving events from webviews by other extensions"},
                      {"external.attach",
                       "Allows webviews to attach to windows by other extensions"},
                  },
          },
      .functions = kFunctions,
      .events = kEvents,
  };
  return table;
}

std::shared_ptr<IModuleLoader> NewWebviewsModule(
    const ModuleLoaderEngine& engine, const ToggleLibraryModulePermissions& permissions) {
  // Calling the table function, rather than using a namespace-scope table, means the table is
  // initialized by the time the loader is made, whatever the order in which other static objects
  // are set up.
  return NewForwardedModule(WebviewsModuleTable(), engine, permissions);
}

}  // namespace kuv
