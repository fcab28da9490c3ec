/*
 * Pins down the four modules whose functions are carried out by the platform. One list of expected
 * names and texts drives a parameterized suite that runs the same tests for each module. A
 * script's call goes out as a request named after the module and function, with the extension id
 * put first, and the answer settles the promise the script holds; in the other direction a
 * ".dispatch" message from the platform calls the script's listeners. The last tests cover how the
 * module's object gets onto kuv, which normally happens without building it until a script reads
 * it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsengine/engine_access.h"
#include "kuv/modules/builtin_tabs_mod.h"
#include "kuv/modules/builtin_websessions_mod.h"
#include "kuv/modules/builtin_webviews_mod.h"
#include "kuv/modules/builtin_windows_mod.h"
#include "module_fixture.h"

namespace kuv {
namespace {

using testing::HasSubstr;

// One module's expected data, written out apart from the module's own table, so that a slip in the
// table shows as a difference.
struct ForwardedCase {
  std::string module;
  // A function rather than the table itself: it is called when a test runs, so building the list
  // of cases does not depend on the tables having been initialized first.
  const ForwardedModuleTable& (*table)();
  std::string name;
  std::string version;
  std::string description;
  // Looked up by key in the test, so the order of the permissions does not matter, unlike that of
  // the functions and events.
  std::vector<std::pair<std::string, std::string>> permissions;
  // In the order of the module's table, which is also the order in which a script sees the names
  // as keys of the object.
  std::vector<std::string> functions;
  std::vector<std::string> events;
};

// GoogleTest prints the parameter when a test fails; without this operator it would dump the bytes
// of the struct.
std::ostream& operator<<(std::ostream& out, const ForwardedCase& c) { return out << c.module; }

// The names as the modules publish them; a missing, extra, misspelt or moved name fails.
const ForwardedCase kCases[] = {
    {"tabs",
     TabsModuleTable,
     "Dashboard tabs",
     "1.1.0",
     "Allows creation and management of tabs",
     {{"external.query", "Allows querying tabs by other extensions"},
      {"external.remove", "Allows removal of tabs by other extensions"},
      {"external.update", "Allows updating of tabs by other extensions"},
      {"external.events", "Allows receiving events from tabs by other extensions"}},
     {"get", "query", "create", "remove", "update", "click", "clickMute", "clickClose"},
     {"onCreated", "onRemoved", "onUpdated", "onClicked", "onClickedMute", "onClickedClose"}},
    {"websessions",
     WebsessionsModuleTable,
     "Web session management",
     "1.0.5",
     "Allows creation and management of web sessions",
     {{"create.persistent", "Allows creation of persistent websessions"},
      {"create.global", "Allows creation of global websessions"},
      {"request.read", "Allows read access to web requests"},
      {"request.modify", "Allows modification of web requests"},
      {"external.query", "Allows querying websessions by other extensions"},
      {"external.remove", "Allows removal of websessions by other extensions"},
      {"external.update", "Allows updating of websessions by other extensions"},
      {"external.events", "Allows receiving events from websessions by other extensions"},
      {"extensions", "Allows loading chrome extensions"}},
     {"get",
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
      "flushStorageData"},
     {"onCreated",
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
      "onPermissionRequest"}},
    {"webviews",
     WebviewsModuleTable,
     "Webview management",
     "1.0.2",
     "Allows creation and management of webviews",
     {{"external.query", "Allows querying webviews by other extensions"},
      {"external.remove", "Allows removal of webviews by other extensions"},
      {"external.update", "Allows updating of webviews by other extensions"},
      {"external.events", "Allows receiving events from webviews by other extensions"},
      {"external.attach", "Allows webviews to attach to windows by other extensions"}},
     {"get",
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
      "setBackgroundColor"},
     {"onCreated",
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
      "onWindowOpen"}},
    {"windows",
     WindowsModuleTable,
     "Window management",
     "1.2.1",
     "Allows creation and management of windows",
     {{"external.query", "Allows querying windows by other extensions"},
      {"external.remove", "Allows removal of windows by other extensions"},
      {"external.update", "Allows updating of windows by other extensions"},
      {"external.events", "Allows receiving events from windows by other extensions"}},
     {"get",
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
      "setAutoHideCursor"},
     {"onCreated",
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
      "onContextMenuClosed"}},
};

// Each TEST_P below runs once for each entry of the list, with the entry read through GetParam().
class ForwardedModuleTest : public BuiltinModuleTest,
                            public testing::WithParamInterface<ForwardedCase> {
 protected:
  // Short enough for a test that waits for it, long enough for a busy machine to answer.
  ForwardedModuleTest() { rpc_options_.answer_timeout = 1s; }

  // `kuv.<module>` as a script names it.
  std::string Object() const { return "kuv." + GetParam().module; }
  // The method name used in requests to the platform, such as kuv.tabs.get. For an event, the
  // tests append ".dispatch" to get the name the platform calls.
  std::string Method(const std::string& name) const {
    return "kuv." + GetParam().module + "." + name;
  }
};

// A JSON array of texts.
std::string JSONList(const std::vector<std::string>& names) {
  // The first name gets only its opening quote and the later ones a comma before it, so get and
  // query become ["get","query"], and an empty list becomes []. Names are not escaped, so they
  // must not contain quotes or backslashes.
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ",\"" : "\"") + names[i] + "\"";
  return out + "]";
}

TEST_P(ForwardedModuleTest, TableAndManifestHoldTheModulesNamesInOrder) {
  const ForwardedCase& c = GetParam();
  const ForwardedModuleTable& table = c.table();
  EXPECT_EQ(table.description.id, c.module);
  // Compared as whole sequences, so the order counts as well as the names.
  EXPECT_EQ(std::vector<std::string>(table.functions.begin(), table.functions.end()), c.functions);
  EXPECT_EQ(std::vector<std::string>(table.events.begin(), table.events.end()), c.events);

  // Only one of the declared permissions is in the module-wide list, which lets the check further
  // down show that the list makes no difference.
  auto loader = NewLoader(c.module, {"external.query"});
  ASSERT_TRUE(loader);
  const ModuleManifest& manifest = loader->GetManifest();
  EXPECT_EQ(manifest.manifest_version, "mod-v1");
  EXPECT_EQ(manifest.name, c.name);
  EXPECT_EQ(manifest.version, c.version);
  EXPECT_EQ(manifest.description, c.description);
  EXPECT_EQ(manifest.author, "KUV");
  // Equal sizes together with a lookup of each expected key rule out both missing and extra
  // permissions.
  EXPECT_EQ(manifest.permissions.size(), c.permissions.size());
  for (const auto& [key, text] : c.permissions) {
    // Only the description is given, so the comparison also requires the remaining fields to have
    // their default values.
    EXPECT_EQ(manifest.permissions.at(key), ModuleManifestPermission{.description = text}) << key;
  }
  // None is revokable, so every one shows granted whatever the module-wide list holds.
  const ToggleInfoModulePermissions view = loader->GetPermissions();
  EXPECT_EQ(view.size(), c.permissions.size());
  for (const auto& [key, entry] : view) {
    EXPECT_TRUE(entry.granted && !entry.revokable) << key;
  }
  EXPECT_EQ(loader->GetState(), ModuleState{.id = c.module});
}

TEST_P(ForwardedModuleTest, ObjectHoldsEveryFunctionThenEveryEventAndNothingElse) {
  const ForwardedCase& c = GetParam();
  Load(c.module);
  // Object.keys lists names like these in the order they were added, so functions have to be added
  // before events.
  std::vector<std::string> keys = c.functions;
  keys.insert(keys.end(), c.events.begin(), c.events.end());
  EXPECT_EQ(Eval("Object.keys(" + Object() + ")"), JSONList(keys));
  // The counts tell the two kinds apart, which the key list alone cannot. For tabs, 8 functions
  // and 6 events make up the 14 keys, so no key is of some other kind.
  EXPECT_EQ(Eval("Object.keys(" + Object() + ").filter(k => typeof " + Object() +
                 "[k] === 'function').length"),
            std::to_string(c.functions.size()));
  EXPECT_EQ(Eval("Object.keys(" + Object() + ").filter(k => typeof " + Object() +
                 "[k].addListener === 'function').length"),
            std::to_string(c.events.size()));
}

TEST_P(ForwardedModuleTest, CallsSettleWithTheResultTheErrorObjectOrTheTimeOut) {
  const ForwardedCase& c = GetParam();
  Load(c.module);
  // The first and the last function of the table, so both ends are wired.
  const std::string first = c.functions.front();
  const std::string last = c.functions.back();
  // Promises settle after Eval has returned, so the script records the outcome in a global that
  // can be read later. Setting 'pending' at once also fixes the order of the keys: replacing the
  // value keeps its place, and the final comparison of JSON text relies on that.
  Eval(
      "var outcomes = {};"
      "function track(name, p) { outcomes[name] = 'pending';"
      "  p.then(v => { outcomes[name] = {resolved: v}; }, e => { outcomes[name] = {rejected: e}; "
      "}); }");
  // The arguments follow the extension id in the request, so the platform can tell which extension
  // is calling.
  Eval("track('result', " + Object() + "." + first + "(1, {a: [true]}))");
  auto request = client_->WaitForJSON(5s);
  ASSERT_TRUE(request);
  EXPECT_EQ(Encode(*request->Find("method")), "\"" + Method(first) + "\"");
  EXPECT_EQ(Encode(*request->Find("params")), R"(["ext",1,{"a":[true]}])");
  // The answer must carry the id of the request it belongs to; the id is read from the message
  // because the test cannot know it beforehand.
  client_->AnswerResult(request->Find("id")->AsString(), R"({"id":1,"title":"<b>"})");

  Eval("track('error', " + Object() + "." + last + "())");
  request = client_->WaitForJSON(5s);
  ASSERT_TRUE(request);
  EXPECT_EQ(Encode(*request->Find("method")), "\"" + Method(last) + "\"");
  EXPECT_EQ(Encode(*request->Find("params")), R"(["ext"])");
  // The script's promise is rejected with an object holding these three values: the code, the
  // message and the data.
  client_->AnswerError(request->Find("id")->AsString(), 42, "no such thing", R"({"id":7})");

  // This request is deliberately left unanswered, so the promise is rejected once the fixture's
  // one second has passed. An undefined argument keeps its place as null, where a call without
  // arguments sends the id alone.
  Eval("track('timeout', " + Object() + "." + first + "(undefined))");
  request = client_->WaitForJSON(5s);
  ASSERT_TRUE(request);
  EXPECT_EQ(Encode(*request->Find("params")), R"(["ext",null])");

  const std::string expected =
      R"({"result":{"resolved":{"id":1,"title":"<b>"}},)"
      R"("error":{"rejected":{"code":42,"message":"no such thing","data":{"id":7}}},)"
      R"("timeout":{"rejected":{"code":1,"message":"Timed out"}}})";
  // Waits for the slowest of the three, the timeout. The value is then compared once more, so that
  // a failure shows what was there instead.
  EXPECT_EQ(WaitForEval("outcomes", expected), expected);
  // Answers of the platform are the script's business, not the log's.
  EXPECT_EQ(LogCount("ERROR"), 0u) << Log();
}

TEST_P(ForwardedModuleTest, PlatformEventsReachTheListenersOfTheNamedExtension) {
  const ForwardedCase& c = GetParam();
  // A second extension with the same module, so that both listen to the same dispatch method and
  // only the receiver in the message separates them.
  const TestScript other = NewScript("other");
  Load(c.module);
  Load(other, c.module);
  const std::string event = c.events.back();
  // Uses a function expression because an arrow function would take its "this" from the
  // surrounding script and could not show what the listener is called with.
  const std::string listen = "var got = []; " + Object() + "." + event +
                             ".addListener(function (...args) { got.push({self: this === "
                             "globalThis, args}); });";
  Eval(listen);
  Eval(other, listen);
  const std::string dispatch = Method(event) + ".dispatch";
  // The receiver is taken off the parameters, so the listener gets the object and "x" only.
  client_->SendText(R"({"method":")" + dispatch + R"(","params":["other",{"id":3},"x"],"id":"1"})");
  EXPECT_EQ(WaitForEval(other, "got", R"([{"self":true,"args":[{"id":3},"x"]}])"),
            R"([{"self":true,"args":[{"id":3},"x"]}])");
  // The empty receiver reaches every extension; only the extension id, no arguments.
  client_->SendText(R"({"method":")" + dispatch + R"(","params":[""]})");
  // Exactly one entry, and without arguments: the earlier message for the other extension did not
  // reach this one.
  EXPECT_EQ(WaitForEval("got", R"([{"self":true,"args":[]}])"), R"([{"self":true,"args":[]}])");
  EXPECT_EQ(WaitForEval(other, "got.length", "2"), "2");
  // Listeners that succeed send nothing back.
  EXPECT_TRUE(client_->ReceivedNothingFor(100ms));
}

TEST_P(ForwardedModuleTest, UnloadRemovesOnlyItsOwnObjectAndDispatchMethods) {
  const ForwardedCase& c = GetParam();
  // A neighbour on the same root object, there to show that the unload leaves both the root and
  // other modules alone.
  Load("console");
  auto instance = Load(c.module);
  // A function the script has kept must stay callable after the unload. It then returns undefined
  // instead of a promise, which shows as null in the array.
  Eval("var kept = " + Object() + "." + c.functions.front() + ";");
  Unload(instance);
  EXPECT_EQ(Eval("[typeof " + Object() + ", typeof kuv.console, kept()]"),
            R"(["undefined","object",null])");
  client_->SendText(R"({"method":")" + Method(c.events.front()) +
                    R"(.dispatch","params":["ext"],"id":"5"})");
  // With the module's only instance unloaded, the event has no one to go to, and the log says so.
  EXPECT_TRUE(WaitForLog("no listener for receiver [ext]"));
}

// The module's functions and events are made when a script first reads the module;
// scripts cannot tell: the property sits where it was added and reads as data.
TEST_P(ForwardedModuleTest, ModuleIsMadeOnFirstReadAndReadsAsAPlainProperty) {
  const ForwardedCase& c = GetParam();
  const std::string& id = c.module;
  // Properties set before and after the load frame the module's own, so the key order shows
  // whether it keeps the place where it was added.
  Eval("kuv.before = 1;");
  // The number of live cells stands in for how much of the module exists. It stays within a few of
  // this base after the load and rises past the number of names once the module is read. Even
  // tabs, the smallest with 14 names, would go over the limit of 10 if it were built at load.
  const size_t cells = jsengine::internal::LiveCellCount();
  Load(id);
  EXPECT_LT(jsengine::internal::LiveCellCount() - cells, 10u);
  Eval("kuv.after = 2;");
  // A platform event for a module no script has read finds no listener, and says nothing.
  const std::string dispatch = Method(c.events.front()) + ".dispatch";
  // Sent before anything reads the module, because the descriptor check below makes it. The
  // message has an id, and still nothing comes back.
  client_->SendText(R"({"method":")" + dispatch + R"(","params":["ext",1],"id":"4"})");
  EXPECT_TRUE(client_->ReceivedNothingFor(100ms));

  EXPECT_EQ(Eval("Object.keys(kuv)"), R"(["before",")" + id + R"(","after"])");
  // Reads the property as a script would inspect it: a value and three true flags, just as an
  // assignment leaves them. Comparing the value with a further read shows that the object is made
  // once and then kept.
  EXPECT_EQ(Eval("var d = Object.getOwnPropertyDescriptor(kuv, '" + id +
                 "'); [typeof d.value, d.writable, d.enumerable, d.configurable, d.value === " +
                 Object() + "]"),
            R"(["object",true,true,true,true])");
  // Reading the property has now made the module, with at least one cell for each name and some
  // more.
  EXPECT_GT(jsengine::internal::LiveCellCount() - cells, c.functions.size() + c.events.size());

  // The same dispatch method that found no listener before now reaches one. Only 5 arrives: the
  // earlier event, with 1, was not kept for later listeners.
  Eval("var got = []; " + Object() + "." + c.events.front() + ".addListener(v => got.push(v));");
  client_->SendText(R"({"method":")" + dispatch + R"(","params":["ext",5],"id":"5"})");
  EXPECT_EQ(WaitForEval("got", "[5]"), "[5]");
  EXPECT_EQ(LogCount("ERROR"), 0u) << Log();
}

// The tests carry the module's name as suffix instead of an index, so one module can be picked
// with a filter. GoogleTest requires these names to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Modules, ForwardedModuleTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ForwardedCase>& info) {
                           return info.param.module;
                         });

// Where the root object cannot take the module's property the way an assignment adds a
// new one, the module is made at once and assigned, as for any module.
using ForwardedRootTest = BuiltinModuleTest;

TEST_F(ForwardedRootTest, RootThatTakesNoNewPropertiesOrHasTheNameGetsTheObjectAssigned) {
  // The name is taken before the load, so the module replaces an existing value. The z after it
  // shows that tabs keeps its first place in the key order, which it would lose if it were deleted
  // and added again.
  Eval("kuv.tabs = 5; kuv.z = 1;");
  Load("tabs");
  EXPECT_EQ(Eval("[Object.keys(kuv), typeof kuv.tabs.get, typeof kuv.tabs.onCreated]"),
            R"([["tabs","z"],"function","object"])");
  // From here on kuv accepts no new property, so windows cannot appear on it, while the properties
  // it already has stay as they were.
  Eval("Object.preventExtensions(kuv);");
  Load("windows");
  EXPECT_EQ(Eval("['windows' in kuv, Object.keys(kuv)]"), R"([false,["tabs","z"]])");
}

TEST_F(ForwardedRootTest, UnloadOfAModuleNoScriptReadTakesItsPropertyAway) {
  // No script reads kuv.webviews between load and unload, so the unload has to remove a property
  // whose object was not made yet.
  auto instance = Load("webviews");
  Unload(instance);
  // The "in" operator tests for the name itself, so a property left behind with an undefined value
  // would be noticed, which typeof would miss.
  EXPECT_EQ(Eval("['webviews' in kuv, Object.keys(kuv)]"), R"([false,[]])");
  // A module that is loaded but unread takes such an event silently; after the unload the log
  // reports a missing listener, which shows that the dispatch handler went as well.
  client_->SendText(R"({"method":"kuv.webviews.onCreated.dispatch","params":["ext"],"id":"5"})");
  EXPECT_TRUE(WaitForLog("no listener for receiver [ext]"));
}

}  // namespace
}  // namespace kuv
