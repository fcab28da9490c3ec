/*
 * Builds views of modules and permissions out of module manifests, an extension's manifest and
 * stored lists of grants, and pins what each view holds. The fixture supplies the loader table and
 * the extension manifest, and a test adds its own list of loaded modules or grants where the view
 * takes one. A finished view is compared whole or in part; the tests then try the lookups,
 * ToLibrary, which gives the stored form back, and ToJSON, whose text is checked. GoogleTest makes
 * a new fixture for each test, so nothing carries over.
 */
#include "kuv/records/toggle_views.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kuv/api/module_views.h"
#include "support/fake_module_loader.h"
#include "util/json.h"

namespace kuv {
namespace {

using testsupport::FakeModuleLoader;
using testsupport::MakeModuleManifest;

// A failed encoding is recorded as a test failure and gives an empty string, so the caller's
// comparison still runs instead of reading the value of a failed result.
std::string Json(const util::JsonValue& value) {
  util::Result<std::string> text = util::EncodeJSON(value);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// Two installed modules (one with a revokable permission granted module-wide and one
// without its grant), and an extension asking for them and for a missing module.
class ToggleViewsTest : public testing::Test {
 protected:
  ToggleViewsTest() {
    // The flag beside each permission says whether it is revokable. The last argument is the
    // module-wide grant: it holds create.global but not the equally revokable request.modify,
    // which is why the extension's view shows request.modify as revoked.
    loaders_["websessions"] = std::make_shared<FakeModuleLoader>(
        "websessions",
        MakeModuleManifest("Web sessions", {{"request.read", false},
                                            {"request.modify", true},
                                            {"create.global", true},
                                            {"extensions", false}}),
        ToggleLibraryModulePermissions{"create.global"});
    loaders_["runtime"] = std::make_shared<FakeModuleLoader>(
        "runtime", MakeModuleManifest("Runtime", {{"reload", false}}));

    // The optional entry "create" has no wildcard but still covers create.global. Nothing here
    // covers the declared "extensions", so that one must stay out of the extension's views.
    manifest_.modules["websessions"] = {.optional = true,
                                        .permissions = {"request.read"},
                                        .optional_permissions = {"request.modify", "create"},
                                        .module_version = "1.0.5"};
    // The "*" covers whatever the module declares, here just reload. The module is not optional,
    // so it counts as loaded without being listed.
    manifest_.modules["runtime"] = {
        .optional = false, .permissions = {}, .optional_permissions = {"*"}, .module_version = ""};
    // No loader goes by this name: this entry drives the cases of a module that is asked for but
    // not installed.
    manifest_.modules["missing"] = {
        .optional = false, .permissions = {"*"}, .optional_permissions = {}, .module_version = "9"};
  }

  ModuleLoaderTable loaders_;
  ExtensionManifest manifest_;
};

TEST_F(ToggleViewsTest, ExtensionModulesShowInstalledModulesOnly) {
  const ToggleInfoExtensionModules unloaded =
      NewToggleInfoExtensionModules({}, manifest_, loaders_);
  // The name comes from the module's own manifest, the version and the optional flag from the
  // extension's.
  EXPECT_EQ(unloaded, (ToggleInfoExtensionModules{
                          {"runtime",
                           {.name = "Runtime",
                            .description = "Runtime module",
                            .version = "",
                            .optional = false,
                            .loaded = true}},
                          {"websessions",
                           {.name = "Web sessions",
                            .description = "Web sessions module",
                            .version = "1.0.5",
                            .optional = true,
                            .loaded = false}},
                      }));
  EXPECT_TRUE(IsLoaded(unloaded, "runtime"));
  EXPECT_FALSE(IsLoaded(unloaded, "websessions"));
  // A module the view does not hold reads as not loaded; the lookup does not fail.
  EXPECT_FALSE(IsLoaded(unloaded, "missing"));
  EXPECT_EQ(ToLibrary(unloaded), (ToggleLibraryExtensionModules{"runtime"}));

  // Listing websessions flips its flag, but listing missing adds no entry, since it has no loader.
  const ToggleInfoExtensionModules loaded =
      NewToggleInfoExtensionModules({"websessions", "missing"}, manifest_, loaders_);
  EXPECT_TRUE(loaded.at("websessions").loaded);
  EXPECT_EQ(ToLibrary(loaded), (ToggleLibraryExtensionModules{"runtime", "websessions"}));
  // An empty version is left out of the text, as for runtime, while a false optional flag is still
  // written.
  EXPECT_EQ(Json(ToJSON(loaded)),
            R"({"runtime":{"name":"Runtime","description":"Runtime module","optional":false,)"
            R"("loaded":true},"websessions":{"name":"Web sessions","description":)"
            R"("Web sessions module","version":"1.0.5","optional":true,"loaded":true}})");
}

TEST_F(ToggleViewsTest, ExtensionPermissionsShowRequiredOptionalRevokedAndGranted) {
  const ToggleLibraryExtensionPermissionsAllModules grants = {
      {"websessions", {"request.modify", "create.*"}}};
  const ToggleInfoExtensionPermissionsAllModules view =
      NewToggleInfoExtensionPermissionsAllModules(grants, manifest_, loaders_);

  const ToggleInfoExtensionPermissionsAllModules expected = {
      // Not installed: present, with nothing in it.
      {"missing", {}},
      {"runtime",
       {{"reload",
         {.description = "reload access", .optional = true, .revoked = false, .granted = false}}}},
      {"websessions",
       {
           // Optional by pattern, but the grant list holds only a pattern: not granted.
           {"create.global",
            {.description = "create.global access",
             .optional = true,
             .revoked = false,
             .granted = false}},
           // Granted to the extension, though the module-wide grant is missing.
           {"request.modify",
            {.description = "request.modify access",
             .optional = true,
             .revoked = true,
             .granted = true}},
           {"request.read",
            {.description = "request.read access",
             .optional = false,
             .revoked = false,
             .granted = true}},
           // "extensions" is declared but not asked for: left out.
       }},
  };
  EXPECT_EQ(view, expected);
  // A required permission counts as granted although the grant list does not name it.
  EXPECT_TRUE(IsGranted(view, "websessions", "request.read"));
  EXPECT_FALSE(IsGranted(view, "websessions", "create.global"));
  EXPECT_FALSE(IsGranted(view, "missing", "anything"));

  // Every module comes back, with an empty list where nothing is granted.
  EXPECT_EQ(
      ToLibrary(view),
      (ToggleLibraryExtensionPermissionsAllModules{
          {"missing", {}}, {"runtime", {}}, {"websessions", {"request.modify", "request.read"}}}));
  EXPECT_EQ(Json(ToJSON(view.at("runtime"))),
            R"({"reload":{"description":"reload access","optional":true,"revoked":false,)"
            R"("granted":false}})");
  // The first 14 characters end just past the entry for missing, which shows that a module without
  // permissions is written as {} and not as null.
  EXPECT_EQ(Json(ToJSON(view)).substr(0, 14), R"({"missing":{},)");
}

TEST_F(ToggleViewsTest, ModulePermissionsFollowTheRevokableFlag) {
  const ModuleManifest& manifest = loaders_.at("websessions")->GetManifest();
  // A grant of an undeclared permission changes nothing.
  const ToggleInfoModulePermissions view =
      NewToggleInfoModulePermissions({"request.modify", "undeclared"}, manifest);
  // A permission is granted when it is not revokable or when the list names it: extensions is
  // granted without being listed, request.modify through its grant, and create.global, revokable
  // and unlisted, is not.
  EXPECT_EQ(
      view,
      (ToggleInfoModulePermissions{
          {"create.global",
           {.description = "create.global access", .revokable = true, .granted = false}},
          {"extensions", {.description = "extensions access", .revokable = false, .granted = true}},
          {"request.modify",
           {.description = "request.modify access", .revokable = true, .granted = true}},
          {"request.read",
           {.description = "request.read access", .revokable = false, .granted = true}},
      }));
  EXPECT_TRUE(Contains(view, "extensions"));
  EXPECT_FALSE(Contains(view, "undeclared"));
  EXPECT_TRUE(IsGranted(view, manifest, "request.modify"));
  EXPECT_FALSE(IsGranted(view, manifest, "create.global"));
  EXPECT_FALSE(IsGranted(view, manifest, "undeclared"));
  // Permissions that cannot be revoked are listed too, so one effective grant goes in and three
  // names come out.
  EXPECT_EQ(ToLibrary(view),
            (ToggleLibraryModulePermissions{"extensions", "request.modify", "request.read"}));
  // A false revokable flag is left out here, as "b" shows, whereas the installer's view of module
  // permissions writes it.
  EXPECT_EQ(Json(ToJSON(ToggleInfoModulePermissions{{"a", view.at("create.global")},
                                                    {"b", view.at("extensions")}})),
            R"({"a":{"description":"create.global access","revokable":true,"granted":false},)"
            R"("b":{"description":"extensions access","granted":true}})");

  // Nothing granted: ToLibrary gives an empty list, written as [].
  const ToggleInfoModulePermissions empty = NewToggleInfoModulePermissions({}, ModuleManifest{});
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(Json(util::JsonValue(ToLibrary(empty))), "[]");
}

TEST_F(ToggleViewsTest, InstallerViewsLeaveOutModulesThatAreNotInstalled) {
  const ToggleInstallerExtensionModules modules =
      NewToggleInstallerExtensionModules(manifest_, loaders_);
  EXPECT_EQ(
      modules,
      (ToggleInstallerExtensionModules{
          {"runtime",
           {.name = "Runtime", .description = "Runtime module", .optional = false, .version = ""}},
          {"websessions",
           {.name = "Web sessions",
            .description = "Web sessions module",
            .optional = true,
            .version = "1.0.5"}},
      }));
  // Here optional comes before version, the other way round from the extension view's JSON.
  EXPECT_EQ(Json(ToJSON(modules)),
            R"({"runtime":{"name":"Runtime","description":"Runtime module","optional":false},)"
            R"("websessions":{"name":"Web sessions","description":"Web sessions module",)"
            R"("optional":true,"version":"1.0.5"}})");

  const ToggleInstallerExtensionPermissionsAllModuels permissions =
      NewToggleInstallerExtensionPermissionsAllModuels(manifest_, loaders_);
  // The extension's permission view keeps missing with an empty map; this one has no entry for it
  // at all.
  EXPECT_EQ(permissions.count("missing"), 0u);
  EXPECT_EQ(permissions.at("runtime").size(), 1u);
  // The three are request.read and request.modify by name and create.global through "create".
  EXPECT_EQ(permissions.at("websessions").size(), 3u);
  EXPECT_EQ(permissions.at("websessions").at("request.modify"),
            (ToggleInstallerExtensionPermission{
                .description = "request.modify access", .optional = true, .revoked = true}));
  EXPECT_EQ(Json(ToJSON(util::StringMap<util::StringMap<ToggleInstallerExtensionPermission>>{
                {"runtime", permissions.at("runtime")}})),
            R"({"runtime":{"reload":{"description":"reload access","optional":true,)"
            R"("revoked":false}}})");
  EXPECT_EQ(Json(ToJSON(
                ToggleInstallerModulePermissions{{"x", {.description = "X", .revokable = false}}})),
            R"({"x":{"description":"X","revokable":false}})");
}

}  // namespace
}  // namespace kuv
