/*
 * Runs the built-in module loaders through the behaviour they share: their order in the registry,
 * the shape of their manifests, their permissions and a load that fails. Permissions exist at two
 * levels, and the tests keep them apart: a loader is built with a module-wide list, while an
 * instance gets the extension's list when it is loaded. Checks on a loader alone need no module
 * instance; the others load into script contexts that the fixture makes.
 */
#include "kuv/modules/builtin_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsengine/jsengine.h"
#include "kuv/api/errors.h"
#include "kuv/modules/builtin_modules.h"
#include "module_fixture.h"

namespace kuv {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// The registry test compares this as a sequence, so a new module belongs at the same place here as
// in the registry. The loops below then cover it as well.
const std::vector<std::string> kModuleIds = {"timers",  "console",     "runtime", "tabs",
                                             "windows", "websessions", "webviews"};

using BuiltinModuleFrameworkTest = BuiltinModuleTest;

TEST_F(BuiltinModuleFrameworkTest, RegistryHoldsTheSevenModulesInOrder) {
  EXPECT_EQ(BuiltinModuleLoaders().Ids(), kModuleIds);
}

TEST_F(BuiltinModuleFrameworkTest, EveryLoaderSharesTheBuiltinShape) {
  for (const std::string& id : kModuleIds) {
    // The granted key is one that no module declares; the loader must still be made.
    auto loader = NewLoader(id, {"unknown"});
    ASSERT_TRUE(loader) << id;
    EXPECT_EQ(loader->GetState(), ModuleState{.id = id});
    const ModuleManifest& manifest = loader->GetManifest();
    // The very record on every call, never changed.
    EXPECT_EQ(&manifest, &loader->GetManifest()) << id;
    EXPECT_EQ(manifest.manifest_version, "mod-v1") << id;
    EXPECT_EQ(manifest.author, "KUV") << id;
    for (const std::string* empty :
         {&manifest.version_name, &manifest.homepage_url, &manifest.update_url, &manifest.entry,
          &manifest.interface_install, &manifest.interface_uninstall}) {
      EXPECT_EQ(*empty, "") << id;
    }
    for (const auto& [key, permission] : manifest.permissions) {
      EXPECT_FALSE(permission.revokable) << id << " " << key;
      // The joined text is empty only if both parts are, so one check covers the two fields.
      EXPECT_EQ(permission.interface_grant + permission.interface_revoke, "") << id << " " << key;
      // Granted although the loader's list holds only "unknown": a permission that cannot be
      // revoked does not depend on the list.
      EXPECT_TRUE(loader->GetPermissions().at(key).granted) << id << " " << key;
    }
    auto updates = loader->GetUpdates(10, 5);
    ASSERT_TRUE(updates.ok()) << id;
    EXPECT_EQ(*updates, Page<ModuleUpdate>{}) << id;
    EXPECT_EQ(loader->Uninstall().Message(), "cannot uninstall a builtin module") << id;
    loader->Dispose();
  }
}

TEST_F(BuiltinModuleFrameworkTest, GrantAndRevokeAcceptOnlyDeclaredKeys) {
  auto loader = NewLoader("runtime", {"reload"});
  // Member pointers run the same check on both operations. "Reload" differs from the declared
  // "reload" only in case, so keys must match exactly.
  for (const auto& operation : {&IModuleLoader::Grant, &IModuleLoader::Revoke}) {
    const util::Error err = ((*loader).*operation)("Reload");
    EXPECT_EQ(err.Message(), "permission not found: Reload");
    EXPECT_TRUE(util::Is(err, ErrModulePermissionNotFound));
  }
  // Granting twice, revoking what is not granted: success, no change.
  EXPECT_FALSE(loader->Grant("reload"));
  // The first revoke takes away the key the loader was built with; the second finds nothing to
  // remove and still succeeds.
  EXPECT_FALSE(loader->Revoke("reload"));
  EXPECT_FALSE(loader->Revoke("reload"));
}

TEST_F(BuiltinModuleFrameworkTest, InstanceKeepsItsOwnCopyOfTheExtensionsGrants) {
  // "reload" is optional here, so the instance's list decides whether it is held.
  const ExtensionManifest manifest = ManifestWith("runtime", {}, {"reload"});
  // The undeclared key must neither fail the load nor disturb the declared one beside it.
  ToggleLibraryExtensionPermissions library = {"undeclared", "reload"};
  auto instance = Load("runtime", manifest, library);
  ASSERT_TRUE(instance);
  EXPECT_TRUE(instance->GetPermissions().at("reload").granted);
  EXPECT_TRUE(instance->GetPermissions().at("reload").optional);

  EXPECT_FALSE(instance->Revoke("reload"));
  EXPECT_FALSE(instance->GetPermissions().at("reload").granted);
  // The revoke above must not write through to the caller's list, and clearing that list must not
  // affect the grants that follow.
  EXPECT_EQ(library, (ToggleLibraryExtensionPermissions{"undeclared", "reload"}));
  library.clear();
  EXPECT_FALSE(instance->Grant("reload"));
  EXPECT_FALSE(instance->Grant("reload"));
  EXPECT_TRUE(instance->GetPermissions().at("reload").granted);
  EXPECT_TRUE(util::Is(instance->Grant("nope"), ErrModulePermissionNotFound));

  // A list holding the key twice keeps the second entry after one revoke.
  auto twice = Load("runtime", manifest, {"reload", "reload"});
  EXPECT_FALSE(twice->Revoke("reload"));
  EXPECT_TRUE(twice->GetPermissions().at("reload").granted);
  EXPECT_FALSE(twice->Revoke("reload"));
  EXPECT_FALSE(twice->GetPermissions().at("reload").granted);
}

TEST_F(BuiltinModuleFrameworkTest, LoadIntoAReleasedContextFailsAndLeavesNothing) {
  const std::size_t handlers_before = service_->Stats().registered_handlers;
  const TestScript script = NewScript("ext");
  // Released before the load, so that making the module's functions fails.
  script.context->Dispose();
  for (const std::string& id : kModuleIds) {
    auto loader = NewLoader(id);
    auto instance = loader->Load(NewModuleContext(script, *loader), {});
    ASSERT_FALSE(instance.ok()) << id;
    EXPECT_THAT(instance.error().Message(), StartsWith("failed to create v8 resources: ")) << id;
    EXPECT_THAT(instance.error().Message(), HasSubstr("failed to create function ")) << id;
  }
  // Whatever a failed load had registered by then must be gone again, for all the modules
  // together.
  EXPECT_EQ(service_->Stats().registered_handlers, handlers_before);
}

}  // namespace
}  // namespace kuv
