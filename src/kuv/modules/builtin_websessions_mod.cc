/*
 * Declares the websessions module for the shared forwarding code: what it is called, which
 * permissions it defines and which functions and events it offers. The name lists are compile-time
 * constants, the table around them is built on first use, and the loader is created from that
 * table. No session work happens here, so a change to these strings changes what is declared and
 * nothing else.
 */
#include "kuv/modules/builtin_websessions_mod.h"

#include <array>
#include <string_view>

namespace kuv {

namespace {

// Keep the count in step with the list. With 53 names left under a size of 54 the code still
// compiles, and the last entry becomes an empty string_view that goes into the table like a real
// name.
constexpr std::array<std::string_view, 54> kFunctions{
    "get",
    "query",
    "create",
    "remove",
    "downloadURL",
    "downloadPause",
    "downloadIsPaused",
    "downloadResume",
    "downloadCanResume",
    "downloadGetURL",
    "downloadGetMimeType",
    "downloadHasUserGesture",
    "downloadGetFilename",
    "downloadGetTotalBytes",
    "downloadGetReceivedBytes",
    "downloadGetContentDisposition",
    "downloadGetState",
    "downloadGetURLChain",
    "downloadGetLastModifiedTime",
    "downloadGetETag",
    "downloadGetStartTime",
    "downloadGetSavePath",
    "loadExtension",
    "removeExtension",
    "getExtension",
    "getAllExtensions",
    "getCookies",
    "setCookie",
    "removeCookie",
    "flushCookies",
    "enableNetworkEmulation",
    "disableNetworkEmulation",
    "closeAllConnections",
    "preconnect",
    "setWebRequestFilter",
    "removeWebRequestFilter",
    "webRequestResponse",
    "webSendHeadersResponse",
    "webReceiveHeadersResponse",
    "verifyCertificateFilter",
    "verifyCertificateResponse",
    "permissionRequestFilter",
    "permissionRequestResponse",
    "setPermissionCheckResponse",
    "getPermissionCheckResponse",
    "isPersistent",
    "setUserAgent",
    "getUserAgent",
    "setProxy",
    "reloadProxy",
    "getCacheSize",
    "clearCache",
    "clearStorageData",
    "flushStorageData",
};

// Several events have a counterpart among the functions, such as "onVerifyCertificate" with
// "verifyCertificateResponse" and "onPermissionRequest" with "permissionRequestResponse". Names
// are plain strings, so the compiler does not notice when one of a pair is renamed alone.
constexpr std::array<std::string_view, 20> kEvents{
    "onCreated",
    "onRemoved",
    "onDownloadStart",
    "onDownloadDone",
    "onDownloadUpdated",
    "onExtensionLoaded",
    "onExtensionReady",
    "onExtensionUnloaded",
    "onCookieUpdated",
    "onPreconnect",
    "onBeforeWebRequest",
    "onBeforeWebSendHeaders",
    "onBeforeWebReceiveHeaders",
    "onWebSendHeaders",
    "onWebResponseStarted",
    "onWebRedirect",
    "onWebCompleted",
    "onWebErrorOccured",
    "onVerifyCertificate",
    "onPermissionRequest",
};

}  // namespace

const ForwardedModuleTable& WebsessionsModuleTable() {
  // A function-local static: C++ runs its initialization once, even when several threads make the
  // first call together, and later calls return the same object. The permissions are declared as
  // pairs of name and description; nothing in this table ties a permission to the functions or
  // events it covers.
  static const ForwardedModuleTable table{
      .description =
          {
              .id = "websessions",
              .name = "Web session management",
              .version = "1.0.5",
              .description = "Allows creation and management of web sessions",
              .permissions =
                  {
                      {"create.persistent", "Allows creation of persistent websessions"},
                      {"create.global", "Allows creation of global websessions"},
                      {"request.read", "Allows read access to web requests"},
                      {"request.modify", "Allows modification of web requests"},
                      {"external.query", "Allows querying websessions by other extensions"},
                      {"external.remove", "Allows removal of websessions by other extensions"},
                      {"external.update", "Allows updating of websessions by other extensions"},
                      {"external.events",
                       "Allows receiving events from websessions by other extensions"},
                      {"extensions", "Allows loading chrome extensions"},
                  },
          },
      .functions = kFunctions,
      .events = kEvents,
  };
  return table;
}

std::shared_ptr<IModuleLoader> NewWebsessionsModule(
    const ModuleLoaderEngine& engine, const ToggleLibraryModulePermissions& permissions) {
  // The forwarding types are shared between modules, so the table passed here is what makes this
  // loader the websessions one.
  return NewForwardedModule(WebsessionsModuleTable(), engine, permissions);
}

}  // namespace kuv
