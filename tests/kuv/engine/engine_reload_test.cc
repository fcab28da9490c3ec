// Rebuilding the module loaders and extensions from "library.json".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kuv/api/errors.h"
#include "kuv/engine/engine_fixture.h"

namespace kuv::enginetest {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Runs the engine's whole-library Reload, and the reload of one extension, against manifests and
// scripts written to a directory on disk. Each test starts the engine, puts entries in place
// through WriteLibrary or Install, reloads, and then judges the result by the recorded log lines,
// the analytics events and the engine's getters. A problem can surface as the returned error, as
// an analytics event or as an error kept on the extension, and the tests pin down which. Log
// counts add up over a test, so they include earlier runs unless the log is cleared.
LibraryManifestModule ModuleEntry(const std::string& id, std::vector<std::string> grants) {
  LibraryManifestModule entry;
  entry.state.id = id;
  entry.permissions = std::move(grants);
  return entry;
}

// Counts exact matches of the whole message; an event without an "error" property is skipped, not
// counted as a mismatch.
size_t ErrorEvents(const testsupport::RecordingAnalytics& analytics, const std::string& text) {
  size_t count = 0;
  for (const auto& call : analytics.EventsNamed("control.kuv.engine.error")) {
    const auto found = call.properties.find("error");
    if (found != call.properties.end() && found->second.AsString() == text) ++count;
  }
  return count;
}

TEST_F(EngineTest, ReloadWithoutALibraryMakesEveryRegisteredModule) {
  StartEngine();
  ASSERT_TRUE(engine_->Reload().ok());
  EXPECT_EQ(engine_->ExtensionGetList(10, 0).total, 0);
  const Page<ModuleState> modules = engine_->ModuleGetList(10, 0);
  EXPECT_EQ(modules.total, 3);
  // With no library entry to grant it, the permission is still listed, since at() would throw on a
  // missing key, but it is not granted.
  EXPECT_FALSE(engine_->ModuleGetPermissions("alpha")->at("alpha.write").granted);
  EXPECT_EQ(analytics_->EventsNamed("control.kuv.engine.reload.end").size(), 1u);
}

TEST_F(EngineTest, ReloadGoesOnPastAnUnknownModuleAndReportsIt) {
  StartEngine();
  // The failing entry stands before "alpha", so the grant seen on "alpha" below shows that loading
  // went on after the failure.
  WriteLibrary({WriteExtension(
                   Ext("ext", R"({"runtime":{}})", {{"main.js", "kuv.runtime.report('run');"}}))},
               {ModuleEntry("gamma", {}), ModuleEntry("alpha", {"alpha.write"})});
  const util::Error err = engine_->Reload();
  EXPECT_EQ(err.Message(), "failed to load module gamma: not implemented");
  EXPECT_TRUE(util::Is(err, ErrNotImplemented));
  EXPECT_EQ(log_->Count("ext: run"), 1u);
  EXPECT_EQ(engine_->ModuleGetList(10, 0).total, 3);
  EXPECT_TRUE(engine_->ModuleGetPermissions("alpha")->at("alpha.write").granted);
  // The end event marks a reload that returned no error; this one did its work but failed, so none
  // is recorded.
  EXPECT_TRUE(analytics_->EventsNamed("control.kuv.engine.reload.end").empty());

  // The unknown entry stays in the library and is written back by the next save.
  ASSERT_TRUE(engine_->ExtensionDisable("ext").ok());
  bool kept = false;
  for (const auto& entry : ReadLibrary().modules) kept = kept || entry.state.id == "gamma";
  EXPECT_TRUE(kept);
}

TEST_F(EngineTest, DuplicatedEntriesAreBuiltOnce) {
  StartEngine();
  const LibraryManifestExtension first =
      WriteExtension(Ext("dup", R"({"runtime":{}})",
                         {{"main.js",
                           "kuv.runtime.report('run'); kuv.runtime.onDisable.addListener(() => "
                           "kuv.runtime.report('disabled'));"}}));
  LibraryManifestExtension second = first;
  // The size tells the two otherwise equal entries apart: reading back 0 means the first won, 99
  // would mean the second.
  second.state.installed_size = 99;
  WriteLibrary({first, second}, {ModuleEntry("alpha", {"alpha.write"}), ModuleEntry("alpha", {})});
  // From here the counts cover the next Reload alone.
  log_->Clear();

  // Start-up goes on: the duplicate is reported, not returned.
  ASSERT_TRUE(engine_->Reload().ok());
  EXPECT_EQ(log_->Count("dup: run"), 1u);
  // Had the second entry replaced a running first one, the unload would have fired this listener.
  EXPECT_EQ(log_->Count("dup: disabled"), 0u);
  EXPECT_EQ(log_->Count("construct alpha"), 1u);
  EXPECT_EQ(ErrorEvents(*analytics_, "library manifest contains duplicated extension dup"), 1u);
  EXPECT_EQ(ErrorEvents(*analytics_, "library manifest contains duplicated module alpha"), 1u);
  EXPECT_THAT(Log(), HasSubstr("library manifest contains duplicated extension dup"));
  // The first entry is the one in force.
  EXPECT_EQ(engine_->ExtensionGetState("dup")->installed_size, 0);
  EXPECT_TRUE(engine_->ModuleGetPermissions("alpha")->at("alpha.write").granted);
  EXPECT_EQ(engine_->ExtensionGetList(10, 0).total, 1);
}

TEST_F(EngineTest, ALibraryThatCannotBeReadKeepsWhatRuns) {
  StartEngine();
  ASSERT_TRUE(
      Install({Ext("ext", R"({"runtime":{}})", {{"main.js", "kuv.runtime.report('run');"}})}).ok());
  for (const std::string& text :
       {std::string(R"({"manifest_version":"lib-v2","extensions":[]})"), std::string("{broken")}) {
    dir_.WriteFile("library.json", text);
    const util::Error err = engine_->Reload();
    EXPECT_THAT(err.Message(), StartsWith("failed to read library manifest: ")) << text;
    EXPECT_TRUE(engine_->ExtensionGetState("ext")->enabled);
    // Still the single run from Install: neither unreadable text restarted the extension.
    EXPECT_EQ(log_->Count("ext: run"), 1u);
  }
}

TEST_F(EngineTest, AnExtensionWithAnUnreadableManifestLoadsOnceItIsMended) {
  StartEngine();
  LibraryManifestExtension entry =
      WriteExtension(Ext("ext", R"({"runtime":{}})", {{"main.js", "kuv.runtime.report('run');"}}));
  // The good text must be read before the next line overwrites it, as it is restored later.
  const std::string manifest = testsupport::ReadFile(entry.state.path + "/manifest.json");
  dir_.WriteFile("extensions/ext/manifest.json", "{");
  WriteLibrary({entry});

  // One extension's bad manifest does not fail the whole reload; the error is kept on that
  // extension.
  ASSERT_TRUE(engine_->Reload().ok());
  EXPECT_THAT(*engine_->ExtensionGetError("ext"),
              StartsWith("failed to reload extension manifest: "));
  EXPECT_TRUE(engine_->ExtensionGetState("ext")->has_error);

  // The extension was made without an isolate; a reload once the manifest reads makes
  // one and runs the scripts.
  dir_.WriteFile("extensions/ext/manifest.json", manifest);
  ASSERT_TRUE(engine_->ExtensionReload("ext").ok());
  // A count of one also proves that the failed load ran no script.
  EXPECT_EQ(log_->Count("ext: run"), 1u);
  EXPECT_EQ(*engine_->ExtensionGetError("ext"), "No error");
}

TEST_F(EngineTest, ReloadReplacesEveryExtensionAndLoader) {
  StartEngine();
  ASSERT_TRUE(Install({Ext("ext", R"({"runtime":{}})",
                           {{"main.js",
                             "kuv.runtime.report('run'); kuv.runtime.onDisable."
                             "addListener(() => kuv.runtime.report('disabled'));"}})})
                  .ok());
  ASSERT_TRUE(engine_->Reload().ok());
  EXPECT_EQ(log_->Count("ext: disabled"), 1u);
  // One run from Install plus one from Reload; the single "disabled" line comes from unloading the
  // old instance.
  EXPECT_EQ(log_->Count("ext: run"), 2u);
  EXPECT_EQ(log_->Count("dispose loader alpha"), 1u);
  // Two constructed and one disposed leaves one live loader.
  EXPECT_EQ(log_->Count("construct alpha"), 2u);
}

}  // namespace
}  // namespace kuv::enginetest
