// The engine's operations on extensions and modules: module loading and permissions
// with their events and saving, paging, module-wide grants and module installers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "kuv/api/errors.h"
#include "kuv/engine/engine_fixture.h"
#include "util/file.h"

namespace kuv::enginetest {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testing::UnorderedElementsAre;

// Each listener reports through the runtime module, and the tests read the result in the log
// behind the extension's id. The `typeof` shows whether the module's object is on `kuv` at the
// moment of the event: loading beta gives "ext: loaded beta object", unloading it gives "ext:
// unloaded beta undefined". These lines are distinct from "ext: load beta" and "ext: unload beta",
// which the script does not write.
constexpr char kEventScript[] = R"(
const r = kuv.runtime;
r.onModuleLoad.addListener(m => r.report("loaded " + m.id + " " + typeof kuv[m.id]));
r.onModuleUnload.addListener(m => r.report("unloaded " + m.id + " " + typeof kuv[m.id]));
r.onPermissionGrant.addListener(p => r.report("granted " + p.module + " " + p.permission));
r.onPermissionRevoke.addListener(p => r.report("revoked " + p.module + " " + p.permission));
)";

// Each entry covers one starting state. alpha.read is required, so it counts as held without a
// grant; alpha.write has to be granted; alpha.stuck can be granted, but the instances refuse to
// revoke it. beta is optional and starts unloaded, so the tests can load it themselves.
constexpr char kEventModules[] = R"({
  "runtime": {},
  "alpha": {"permissions": ["alpha.read"], "optional_permissions": ["alpha.write", "alpha.stuck"]},
  "beta": {"optional": true}
})";

class EngineOperationsTest : public EngineTest {
 protected:
  // The log is cleared after the install, so the exact counts in the tests cover only what the
  // test body does. A failed assertion here keeps the body from running, since googletest skips it
  // after a fatal failure in SetUp.
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
    ASSERT_TRUE(Install({Ext("ext", kEventModules, {{"main.js", kEventScript}})}).ok());
    log_->Clear();
  }

  std::vector<std::string> SavedModules() {
    const LibraryManifest library = ReadLibrary();
    const LibraryManifestExtension* entry = FindEntry(library, "ext");
    return entry && entry->modules ? *entry->modules : std::vector<std::string>{"<none>"};
  }
  std::vector<std::string> SavedGrants(const std::string& module) {
    const LibraryManifest library = ReadLibrary();
    const LibraryManifestExtension* entry = FindEntry(library, "ext");
    if (!entry || !entry->permissions) return {"<none>"};
    const auto found = entry->permissions->find(module);
    return found == entry->permissions->end() ? std::vector<std::string>{"<none>"} : found->second;
  }
  std::vector<std::string> SavedModuleGrants(const std::string& module) {
    for (const auto& entry : ReadLibrary().modules) {
      if (entry.state.id == module) return entry.permissions.value_or(std::vector<std::string>{});
    }
    return {"<none>"};
  }
};

TEST_F(EngineOperationsTest, ModuleLoadAndUnloadFireTheirEventsAndAreSaved) {
  ASSERT_TRUE(engine_->ExtensionModuleLoad("ext", "beta").ok());
  EXPECT_EQ(log_->Count("ext: load beta"), 1u);
  // The event fires once the new instance has put its object on `kuv`.
  EXPECT_EQ(log_->Count("ext: loaded beta object"), 1u);
  EXPECT_THAT(SavedModules(), UnorderedElementsAre("runtime", "alpha", "beta"));
  EXPECT_TRUE(engine_->ExtensionGetModules("ext")->at("beta").loaded);

  // Loading it again changes nothing.
  ASSERT_TRUE(engine_->ExtensionModuleLoad("ext", "beta").ok());
  EXPECT_EQ(log_->Count("ext: load beta"), 1u);

  // The unload event fires after the module's object has left `kuv`, hence "undefined" in the
  // script's report.
  ASSERT_TRUE(engine_->ExtensionModuleUnload("ext", "beta").ok());
  EXPECT_EQ(log_->Count("ext: unload beta"), 1u);
  EXPECT_EQ(log_->Count("ext: unloaded beta undefined"), 1u);
  EXPECT_THAT(SavedModules(), UnorderedElementsAre("runtime", "alpha"));

  // Neither loaded nor named: nothing to do.
  EXPECT_TRUE(engine_->ExtensionModuleUnload("ext", "beta").ok());
  // Unloading a module that the manifest does not name succeeds, while loading the same module
  // fails, because a load needs a manifest entry to work from.
  EXPECT_TRUE(engine_->ExtensionModuleUnload("ext", "gamma").ok());
  EXPECT_EQ(engine_->ExtensionModuleLoad("ext", "gamma").Message(),
            "module gamma does not exist in extension manifest");
  EXPECT_TRUE(util::Is(engine_->ExtensionModuleLoad("nope", "beta"), ErrNotFound));
}

TEST_F(EngineOperationsTest, UnloadingTheRuntimeModuleSilencesItsEvents) {
  TestExtension extension = Ext("ext", R"({"runtime":{"optional":true},"beta":{"optional":true}})",
                                {{"main.js", kEventScript}});
  // runtime is optional here, unlike in kEventModules, so that it can be unloaded. Naming it alone
  // in the loaded list leaves beta unloaded, and the test can then load and unload it with no
  // runtime present.
  extension.loaded_modules = {"runtime"};
  ASSERT_TRUE(Install({extension}).ok());
  // An event line left over from the install would make the loop at the end fail.
  log_->Clear();
  ASSERT_TRUE(engine_->ExtensionModuleUnload("ext", "runtime").ok());
  EXPECT_EQ(log_->Count("ext: unload runtime"), 1u);
  ASSERT_TRUE(engine_->ExtensionModuleLoad("ext", "beta").ok());
  ASSERT_TRUE(engine_->ExtensionModuleUnload("ext", "beta").ok());
  // The prefix catches an event line whatever its name, such as "ext: onModuleLoad beta" or "ext:
  // onModuleUnload beta".
  for (const std::string& line : log_->Lines())
    EXPECT_THAT(line, testing::Not(HasSubstr("ext: on")));
}

// Uses the plain engine fixture, so no extension is installed beforehand and the test starts the
// engine itself.
TEST_F(EngineTest, LoadingTheRuntimeModuleAnnouncesItself) {
  StartEngine();
  TestExtension extension = Ext("ext", R"({"runtime":{"optional":true},"beta":{"optional":true}})",
                                {{"main.js", "kuv.beta.report(typeof kuv.runtime);"}});
  // The script runs with beta alone, so it has to report through `kuv.beta`, and `typeof
  // kuv.runtime` yields the "ext: undefined" line.
  extension.loaded_modules = {"beta"};
  ASSERT_TRUE(Install({extension}).ok());
  EXPECT_EQ(log_->Count("ext: undefined"), 1u);
  ASSERT_TRUE(engine_->ExtensionModuleLoad("ext", "runtime").ok());
  // The runtime module is in place by the time its own load event is sent, so it hears of itself.
  EXPECT_EQ(log_->Count("ext: onModuleLoad runtime"), 1u);
  // On the way out the order is reversed: runtime is gone before its unload could be announced,
  // and beta, unloaded after it, has nobody left to announce it. Hence the two zero counts below.
  ASSERT_TRUE(engine_->ExtensionModuleUnload("ext", "runtime").ok());
  ASSERT_TRUE(engine_->ExtensionModuleUnload("ext", "beta").ok());
  EXPECT_EQ(log_->Count("ext: unload beta"), 1u);
  EXPECT_EQ(log_->Count("ext: onModuleUnload runtime"), 0u);
  EXPECT_EQ(log_->Count("ext: onModuleUnload beta"), 0u);
}

TEST_F(EngineOperationsTest, PermissionGrantAndRevokeFollowTheModuleWideGrant) {
  // A revokable permission needs the module-wide grant first.
  EXPECT_EQ(engine_->ExtensionPermissionGrant("ext", "alpha", "alpha.write").Message(),
            "module alpha has permission alpha.write disabled globally");
  // The saved list holds the module's whole granted set, so alpha.read appears in it although only
  // alpha.write was granted by this call.
  ASSERT_TRUE(engine_->ModuleGrant("alpha", "alpha.write").ok());
  EXPECT_THAT(SavedModuleGrants("alpha"), UnorderedElementsAre("alpha.read", "alpha.write"));

  ASSERT_TRUE(engine_->ExtensionPermissionGrant("ext", "alpha", "alpha.write").ok());
  EXPECT_EQ(log_->Count("ext: grant alpha alpha.write"), 1u);
  EXPECT_EQ(log_->Count("ext: granted alpha alpha.write"), 1u);
  // The saved table holds what the view shows granted, the required permission included.
  EXPECT_THAT(SavedGrants("alpha"), UnorderedElementsAre("alpha.read", "alpha.write"));
  // Held already: no second grant.
  ASSERT_TRUE(engine_->ExtensionPermissionGrant("ext", "alpha", "alpha.write").ok());
  // A required permission counts as held already, so granting it succeeds.
  ASSERT_TRUE(engine_->ExtensionPermissionGrant("ext", "alpha", "alpha.read").ok());
  EXPECT_EQ(log_->Count("ext: grant alpha alpha.write"), 1u);

  ASSERT_TRUE(engine_->ExtensionPermissionRevoke("ext", "alpha", "alpha.write").ok());
  EXPECT_EQ(log_->Count("ext: revoked alpha alpha.write"), 1u);
  EXPECT_THAT(SavedGrants("alpha"), ElementsAre("alpha.read"));
  // Revoking a permission that is no longer held succeeds without reaching the instance: the
  // "revoke" line is still counted once after two calls.
  ASSERT_TRUE(engine_->ExtensionPermissionRevoke("ext", "alpha", "alpha.write").ok());
  EXPECT_EQ(log_->Count("ext: revoke alpha alpha.write"), 1u);

  EXPECT_EQ(engine_->ExtensionPermissionGrant("ext", "gamma", "x").Message(),
            "module gamma not installed: ");
  EXPECT_EQ(engine_->ExtensionPermissionGrant("ext", "alpha", "alpha.none").Message(),
            "module alpha does not contain permission alpha.none");
  EXPECT_EQ(engine_->ExtensionPermissionRevoke("ext", "gamma", "x").Message(),
            "module gamma not installed: ");
}

TEST_F(EngineOperationsTest, ModuleRevokeRevokesInEveryExtensionFirst) {
  ASSERT_TRUE(Install({Ext("ext", kEventModules, {{"main.js", kEventScript}}),
                       Ext("other", kEventModules, {{"main.js", kEventScript}})})
                  .ok());
  // The module-wide grant has to come first in each round, since an extension's grant is refused
  // while the permission is disabled globally.
  for (const std::string permission : {"alpha.write", "alpha.stuck"}) {
    ASSERT_TRUE(engine_->ModuleGrant("alpha", permission).ok());
    ASSERT_TRUE(engine_->ExtensionPermissionGrant("ext", "alpha", permission).ok());
    ASSERT_TRUE(engine_->ExtensionPermissionGrant("other", "alpha", permission).ok());
  }

  // One call reaches both extensions, and each script hears its own revoke event.
  ASSERT_TRUE(engine_->ModuleRevoke("alpha", "alpha.write").ok());
  EXPECT_EQ(log_->Count("ext: revoked alpha alpha.write"), 1u);
  EXPECT_EQ(log_->Count("other: revoked alpha alpha.write"), 1u);
  EXPECT_THAT(SavedGrants("alpha"), UnorderedElementsAre("alpha.read", "alpha.stuck"));
  EXPECT_THAT(SavedModuleGrants("alpha"), UnorderedElementsAre("alpha.read", "alpha.stuck"));

  // Every instance refuses this one: the module-wide grant stays.
  const util::Error err = engine_->ModuleRevoke("alpha", "alpha.stuck");
  EXPECT_THAT(err.Message(), StartsWith("failed to revoke module permissions: ["));
  EXPECT_THAT(err.Message(), HasSubstr("failed to revoke alpha.stuck: stuck"));
  EXPECT_THAT(SavedModuleGrants("alpha"), UnorderedElementsAre("alpha.read", "alpha.stuck"));
  // The grant is dropped from the extension's table although its instances refused, and
  // that is saved.
  EXPECT_THAT(SavedGrants("alpha"), ElementsAre("alpha.read"));

  // Held by nobody: only the module-wide grant changes.
  ASSERT_TRUE(engine_->ModuleGrant("alpha", "alpha.write").ok());
  ASSERT_TRUE(engine_->ModuleRevoke("alpha", "alpha.write").ok());
  EXPECT_THAT(SavedModuleGrants("alpha"), UnorderedElementsAre("alpha.read", "alpha.stuck"));
  EXPECT_TRUE(util::Is(engine_->ModuleRevoke("gamma", "x"), ErrNotFound));
}

TEST_F(EngineOperationsTest, ModuleLibraryOperations) {
  // The total counts the whole library whatever the page size, here runtime, alpha and beta. A
  // limit of 0 is treated as 1, so the next page holds one module and is not empty.
  const Page<ModuleState> all = engine_->ModuleGetList(10, 0);
  EXPECT_EQ(all.total, 3);
  EXPECT_EQ(all.list.size(), 3u);
  EXPECT_EQ(engine_->ModuleGetList(0, 0).list.size(), 1u);
  EXPECT_EQ(engine_->ModuleGetState("alpha")->id, "alpha");
  EXPECT_EQ(engine_->ModuleGetManifest("alpha")->name, "alpha");
  EXPECT_FALSE(engine_->ModuleGetPermissions("alpha")->at("alpha.write").granted);
  EXPECT_TRUE(engine_->ModuleGetUpdates("alpha", 1, 0)->list.empty());
  for (const std::string id : {"", "gamma"}) {
    EXPECT_TRUE(util::Is(engine_->ModuleGetState(id).error(), ErrNotFound));
    EXPECT_TRUE(util::Is(engine_->ModuleGetManifest(id).error(), ErrNotFound));
    EXPECT_TRUE(util::Is(engine_->ModuleGrant(id, "x"), ErrNotFound));
    EXPECT_TRUE(util::Is(engine_->ModuleUninstall(id), ErrNotFound));
  }

  // The loader's refusals come back as they are and save nothing.
  EXPECT_TRUE(util::Is(engine_->ModuleGrant("alpha", "alpha.none"), ErrModulePermissionNotFound));
  EXPECT_EQ(SavedModuleGrants("alpha"), std::vector<std::string>{"<none>"});
  EXPECT_EQ(engine_->ModuleUninstall("alpha").Message(), "cannot uninstall a builtin module");
  EXPECT_EQ(engine_->ModuleGetList(10, 0).total, 3);
}

TEST_F(EngineOperationsTest, ModuleInstallersCannotBeMade) {
  const auto by_path = engine_->ModuleInstallerCreatePath("/tmp/x");
  EXPECT_EQ(by_path.error().Message(),
            "failed to create module installer via path /tmp/x: not implemented");
  // The message adds the path to the cause, yet the original error can still be recognised inside
  // it.
  EXPECT_TRUE(util::Is(by_path.error(), ErrNotImplemented));
  EXPECT_EQ(engine_->ModuleInstallerCreateURL("http://127.0.0.1/m", "1").error().Message(),
            "failed to create module installer via url http://127.0.0.1/m: not implemented");
  EXPECT_EQ(engine_->ModuleInstallerCreateID("alpha", "1").error().Message(),
            "failed to create module updater via id alpha: not implemented");
  // As no installer could be created, the list is empty and each call by id ends in ErrNotFound.
  const Page<ModuleInstallerState> list = engine_->ModuleInstallerGetList(10, 0, "");
  EXPECT_TRUE(list.list.empty());
  EXPECT_EQ(list.total, 0);
  EXPECT_TRUE(util::Is(engine_->ModuleInstallerFinish("abc", std::nullopt).error(), ErrNotFound));
  EXPECT_TRUE(util::Is(engine_->ModuleInstallerGetState("abc").error(), ErrNotFound));
  EXPECT_TRUE(util::Is(engine_->ModuleInstallerGetMetadata("abc").error(), ErrNotFound));
  EXPECT_TRUE(util::Is(engine_->ModuleInstallerStart("abc"), ErrNotFound));
  EXPECT_TRUE(util::Is(engine_->ModuleInstallerCancel("abc"), ErrNotFound));
}

struct PageCase {
  int64_t limit;
  int64_t offset;
  size_t size;
};

TEST_F(EngineTest, ExtensionListPagesAfterEachAppend) {
  StartEngine();
  EXPECT_EQ(engine_->ExtensionGetList(10, 0), Page<ExtensionState>{});
  EXPECT_EQ(engine_->ExtensionGetList(0, 3), Page<ExtensionState>{});
  ASSERT_TRUE(
      Install({Ext("a", "{}", {}, false), Ext("b", "{}", {}, false), Ext("c", "{}", {}, false)})
          .ok());
  // Out-of-range values are clamped: -1/-5 acts as limit 1 at offset 0 and gives one entry. An
  // offset at the end, 10/3, gives an empty page, and 2/2 gives the single entry left after the
  // first two. The total stays 3 throughout.
  for (const PageCase& c :
       {PageCase{1, 0, 1}, PageCase{10, 3, 0}, PageCase{0, 0, 1}, PageCase{2, 2, 1},
        PageCase{-1, -5, 1}, PageCase{3, 0, 3}, PageCase{2, 1, 2}}) {
    const Page<ExtensionState> page = engine_->ExtensionGetList(c.limit, c.offset);
    EXPECT_EQ(page.total, 3) << c.limit << "/" << c.offset;
    EXPECT_EQ(page.list.size(), c.size) << c.limit << "/" << c.offset;
  }
  // The pages of one walk do not overlap.
  std::vector<std::string> ids;
  // Walks the list one entry at a time; a repeated or skipped entry would break the match below,
  // which leaves the order open.
  for (int64_t offset = 0; offset < 3; ++offset) {
    ids.push_back(engine_->ExtensionGetList(1, offset).list.at(0).id);
  }
  EXPECT_THAT(ids, UnorderedElementsAre("a", "b", "c"));
}

// The cases are filled in by position, so the two adjacent flags must keep their order: swapping
// them would still compile.
struct UninstallCase {
  std::string name;
  // Where the extension's folder is, below the test's folder.
  std::string folder;
  bool path_external;
  // The expected outcome: whether the folder is gone from disk after the uninstall.
  bool folder_removed;
};

// googletest finds this overload by argument-dependent lookup and prints the case's name in place
// of its raw bytes.
void PrintTo(const UninstallCase& c, std::ostream* os) { *os << c.name; }

class UninstallTest : public EngineTest, public testing::WithParamInterface<UninstallCase> {};

TEST_P(UninstallTest, RemovesOnlyAFolderTheEngineOwns) {
  const UninstallCase& c = GetParam();
  StartEngine();
  TestExtension extension =
      Ext("ext", R"({"runtime":{}})",
          {{"main.js", "kuv.runtime.onUninstall.addListener(() => kuv.runtime.report('bye'));"}});
  extension.path_external = c.path_external;
  // Written by hand instead of through Install, because the entry's path may have to change before
  // the engine reads the library.
  LibraryManifestExtension entry = WriteExtension(extension);
  const std::string folder = dir_.Join(c.folder);
  if (folder != entry.state.path) {
    // The copy creates no missing parents, so "elsewhere" has to exist first. It copies the
    // contents and not the folder itself, so main.js ends up directly in the target, also when
    // that is "extensions".
    std::filesystem::create_directories(folder);
    std::filesystem::copy(entry.state.path, folder, std::filesystem::copy_options::recursive);
    entry.state.path = folder;
  }
  WriteLibrary({entry});
  ASSERT_TRUE(engine_->Reload().ok());
  // The uninstall listener exists only if the script ran, so a failed load stops the test here and
  // prints its error.
  ASSERT_TRUE(log_->Count("ext: load runtime") == 1u) << *engine_->ExtensionGetError("ext");

  ASSERT_TRUE(engine_->ExtensionUninstall("ext").ok());
  // The script is still alive when the uninstall is announced, and it hears it once.
  EXPECT_EQ(log_->Count("ext: bye"), 1u);
  EXPECT_EQ(util::PathExists(folder), !c.folder_removed);
  EXPECT_TRUE(util::PathExists(dir_.Join("extensions")));
  // The library entry goes in each case, even where the folder stays on disk.
  EXPECT_EQ(FindEntry(ReadLibrary(), "ext"), nullptr);
  EXPECT_TRUE(util::Is(engine_->ExtensionUninstall("ext"), ErrNotFound));
  EXPECT_TRUE(util::Is(engine_->ExtensionGetState("ext").error(), ErrNotFound));
}

// Only the folder below "extensions" that is not marked external is removed. An external mark or a
// place outside is enough to keep it, and so is being the extensions folder itself, whose removal
// would take other extensions along. The names become test names, so they must be unique and free
// of spaces.
INSTANTIATE_TEST_SUITE_P(
    Folders, UninstallTest,
    testing::Values(UninstallCase{"Owned", "extensions/ext", false, true},
                    UninstallCase{"InstalledInPlace", "elsewhere/ext", true, false},
                    UninstallCase{"OutsideTheExtensionsFolder", "elsewhere/ext", false, false},
                    UninstallCase{"TheExtensionsFolderItself", "extensions", false, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kuv::enginetest
