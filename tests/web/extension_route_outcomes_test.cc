// What the extension routes answer for module and permission changes and for an
// uninstall that fails, held against what the views then read, what the scripts do and
// what "library.json" keeps, over loopback against the real engine.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/text_count.h"
#include "support/unremovable_file.h"
#include "web/end_to_end_fixture.h"

namespace web {
namespace {

using testsupport::CountOf;
using testsupport::WaitUntil;

class ExtensionRouteOutcomesTest : public EndToEndTest {
 protected:
  // The engine reads the library and every extension again, as at a start.
  void Restart() { Call("PUT", "/v1/extension/reload"); }

  std::string Message(const util::JsonValue& reply) { return At(reply, {"message"}).AsString(); }
};

TEST_F(ExtensionRouteOutcomesTest, UnloadOfARequiredModuleIsRefusedAndChangesNothing) {
  WriteInstalledExtension("req", R"({"console":{},"runtime":{},"timers":{}})",
                          "setInterval(() => console.log('tick ' + typeof kuv.runtime), 10);\n");
  Restart();
  const std::string base = "/v1/extension/req";
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "tick object") > 0; })) << Log();
  const std::string saved = LibraryText();

  for (const std::string module : {"console", "runtime", "timers"}) {
    SCOPED_TRACE(module);
    const std::string body = R"({"module":")" + module + R"("})";
    EXPECT_EQ(Message(Call("PUT", base + "/module-unload", 500, body)),
              "cannot unload module " + module + ": the extension manifest requires it");
    EXPECT_TRUE(Flag(Call("GET", base + "/modules"), {"modules", module, "loaded"}));
  }
  EXPECT_EQ(LibraryText(), saved);
  // Loaded as they are: loading them succeeds without a change.
  for (const std::string module : {"console", "runtime", "timers"}) {
    Call("PUT", base + "/module-load", 200, R"({"module":")" + module + R"("})");
    EXPECT_TRUE(Flag(Call("GET", base + "/modules"), {"modules", module, "loaded"}));
  }

  // The timer's callback still finds every module it was written against.
  const size_t ticks = CountOf(Log(), "tick object");
  EXPECT_TRUE(WaitUntil([&] { return CountOf(Log(), "tick object") >= ticks + 3; })) << Log();
  EXPECT_EQ(CountOf(Log(), "is not defined"), 0u) << Log();
  EXPECT_EQ(At(Call("GET", base + "/error"), {"error"}).AsString(), "No error");
}

TEST_F(ExtensionRouteOutcomesTest, LoadOfAModuleThatIsNotInstalledIsRefusedBeforeAnyChange) {
  for (const bool enabled : {false, true}) {
    WriteInstalledExtension(enabled ? "on" : "off",
                            R"({"console":{},"clipboard":{"optional":true}})",
                            "console.log('started');\n", enabled);
  }
  Restart();
  for (const std::string id : {"off", "on"}) {
    SCOPED_TRACE(id);
    const std::string base = "/v1/extension/" + id;
    const std::string saved = LibraryText();
    EXPECT_EQ(Message(Call("PUT", base + "/module-load", 500, R"({"module":"clipboard"})")),
              "module clipboard not installed: ");
    EXPECT_EQ(LibraryText(), saved);
    EXPECT_EQ(At(Call("GET", base + "/modules"), {"modules"}).Find("clipboard"), nullptr);

    // Nothing of it is left to fail the next start of its scripts.
    Call("PUT", base + "/disable");
    Call("PUT", base + "/enable");
    EXPECT_TRUE(Flag(Call("GET", base + "/state"), {"state", "enabled"}));
    EXPECT_EQ(At(Call("GET", base + "/error"), {"error"}).AsString(), "No error");
  }
}

TEST_F(ExtensionRouteOutcomesTest, GrantAndRevokeForAModuleNotLoadedAreAnsweredShownAndSaved) {
  WriteInstalledExtension(
      "perm",
      R"({"console":{},"tabs":{"optional":true,"optional_permissions":["external.query"]}})",
      "console.log('started');\n");
  Restart();
  const std::string base = "/v1/extension/perm";
  const std::string body = R"({"module":"tabs","permission":"external.query"})";
  const auto shown = [&] {
    return Flag(Call("GET", base + "/permissions"),
                {"permissions", "tabs", "external.query", "granted"});
  };
  const auto saved = [&] {
    const kuv::LibraryManifestExtension entry = SavedEntry("perm");
    if (!entry.permissions || !entry.permissions->contains("tabs")) return false;
    const std::vector<std::string>& granted = entry.permissions->at("tabs");
    return std::find(granted.begin(), granted.end(), "external.query") != granted.end();
  };
  ASSERT_FALSE(Flag(Call("GET", base + "/modules"), {"modules", "tabs", "loaded"}));

  Call("PUT", base + "/permission-grant", 200, body);
  EXPECT_TRUE(shown());
  EXPECT_TRUE(saved());
  Restart();
  EXPECT_TRUE(shown());

  Call("PUT", base + "/permission-revoke", 200, body);
  EXPECT_FALSE(shown());
  EXPECT_FALSE(saved());
  Restart();
  EXPECT_FALSE(shown());

  // Once the module is loaded, its instances take the changes too.
  Call("PUT", base + "/module-load", 200, R"({"module":"tabs"})");
  Call("PUT", base + "/permission-grant", 200, body);
  EXPECT_TRUE(shown());
  EXPECT_TRUE(saved());
  Call("PUT", base + "/permission-revoke", 200, body);
  EXPECT_FALSE(shown());
  EXPECT_FALSE(saved());
}

TEST_F(ExtensionRouteOutcomesTest, UninstallWhoseRemovalFailsLeavesItDisabledWithTheCause) {
  WriteInstalledExtension("gone", R"({"console":{}})", "console.log('started');\n");
  Restart();
  const std::string base = "/v1/extension/gone";
  const std::string folder = data_.Join("extensions/gone");
  std::filesystem::create_directories(folder + "/locked");
  testsupport::UnremovableFile kept(folder + "/locked/kept.txt");
  if (!kept.ok()) GTEST_SKIP() << kept.why();

  const std::string failure = "failed to remove extension directory " + folder + ": unlinkat " +
                              folder + "/locked/kept.txt: " + kept.cause();
  EXPECT_EQ(Message(Call("DELETE", base + "/uninstall", 500)), failure);
  const util::JsonValue state = Call("GET", base + "/state");
  EXPECT_FALSE(Flag(state, {"state", "enabled"}));
  EXPECT_TRUE(Flag(state, {"state", "has_error"}));
  EXPECT_EQ(At(Call("GET", base + "/error"), {"error"}).AsString(), failure);
  const kuv::LibraryManifestExtension saved = SavedEntry("gone");
  EXPECT_FALSE(saved.state.enabled);
  EXPECT_TRUE(saved.state.has_error);

  // Its scripts are gone: nothing can run it again, and the answers say why.
  EXPECT_EQ(Message(Call("PUT", base + "/enable", 500)), "extension is disposed: " + failure);
  EXPECT_EQ(Message(Call("PUT", base + "/reload", 500)), "extension is disposed: " + failure);
  EXPECT_FALSE(Flag(Call("GET", base + "/state"), {"state", "enabled"}));
  EXPECT_EQ(At(Call("GET", base + "/error"), {"error"}).AsString(), failure);

  // Each uninstall tries the removal again; once the file can go, it finishes.
  EXPECT_EQ(Message(Call("DELETE", base + "/uninstall", 500)), failure);
  kept.Release();
  Call("DELETE", base + "/uninstall");
  EXPECT_EQ(At(Call("GET", "/v1/extension/list"), {"count"}).text(), "0");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(SavedLibrary().extensions.empty());
}

}  // namespace
}  // namespace web
