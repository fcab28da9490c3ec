#include "kuv/api/module_loaders.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_module_loader.h"

namespace kuv {
namespace {

ModuleLoaderConstructor ConstructorNamed(std::string name) {
  return [name](const ModuleLoaderEngine&, const ToggleLibraryModulePermissions& grants) {
    return std::make_shared<testsupport::FakeModuleLoader>(
        name, testsupport::MakeModuleManifest(name, {{"p", true}}), grants);
  };
}

TEST(ModuleLoadersTest, FindsRegisteredModulesAndKeepsOneEntryPerId) {
  ModuleLoaders loaders;
  loaders.Register("timers", ConstructorNamed("Timers"));
  loaders.Register("console", ConstructorNamed("Console"));
  loaders.Register("timers", ConstructorNamed("Timers 2"));
  EXPECT_EQ(loaders.size(), 2u);
  EXPECT_EQ(loaders.Ids(), (std::vector<std::string>{"timers", "console"}));
  EXPECT_TRUE(loaders.Contains("console"));
  EXPECT_NE(loaders.Find("timers"), nullptr);
  // Ids are exact: an id without a built-in loader has no constructor, and the engine
  // reports it as not implemented.
  EXPECT_EQ(loaders.Find("gadgets"), nullptr);
  EXPECT_FALSE(loaders.Contains("Timers"));
}

}  // namespace
}  // namespace kuv
