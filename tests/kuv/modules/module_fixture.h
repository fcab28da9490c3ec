// Built-in modules loaded into scripts run by hand: each script is a context of one
// isolate with its root object `kuv`, the modules get module contexts on a real RPC
// service with the platform client connected, and the engine is a scripted fake.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kuv/modules/builtin_modules.h"
#include "kuv/script/module_context_fixture.h"
#include "support/fake_engine.h"

namespace kuv {

class BuiltinModuleTest : public ModuleContextTest {
 protected:
  void SetUp() override {
    ModuleContextTest::SetUp();
    engine_ref_ = ModuleLoaderEngine{.engine = &engine_, .analytics = session_};
  }

  void TearDown() override {
    UnloadAll();
    ModuleContextTest::TearDown();
  }

  // The loader of a built-in module as the engine makes it.
  std::shared_ptr<IModuleLoader> NewLoader(const std::string& module_id,
                                           const ToggleLibraryModulePermissions& grants = {}) {
    const ModuleLoaderConstructor* constructor = BuiltinModuleLoaders().Find(module_id);
    EXPECT_NE(constructor, nullptr) << module_id;
    return constructor ? (*constructor)(engine_ref_, grants) : nullptr;
  }

  // A module context of `script` for the loader's module, sharing the script's queue;
  // it logs to `logger`, or to the test's log when none is given.
  std::shared_ptr<ModuleContext> NewModuleContext(const TestScript& script,
                                                  const IModuleLoader& loader,
                                                  const ExtensionManifest& manifest = {},
                                                  std::shared_ptr<util::Logger> logger = nullptr) {
    return ModuleContext::New(ModuleContextFields{
        .engine = &engine_,
        .logger = logger ? std::move(logger) : logger_,
        .rpc = service_,
        .module = loader.GetState().id,
        .version = "",
        .extension = script.module->extension_id(),
        .manifest = manifest,
        .isolate = iso_,
        .context = script.context,
        .global = script.global,
        .kuv = script.kuv,
        .tasks = script.module->tasks(),
        .pending_calls = nullptr,
        .platform_lane = script.module->platform_lane(),
        .engine_work = engine_work_,
    });
  }

  // Loads the module into `script`; the instance is unloaded when the test ends.
  std::shared_ptr<IModuleInstance> Load(const TestScript& script, const std::string& module_id,
                                        const ExtensionManifest& manifest = {},
                                        const ToggleLibraryExtensionPermissions& grants = {}) {
    std::shared_ptr<IModuleLoader> loader = NewLoader(module_id);
    if (!loader) return nullptr;
    auto instance = loader->Load(NewModuleContext(script, *loader, manifest), grants);
    EXPECT_TRUE(instance.ok()) << instance.error().Message();
    if (!instance.ok()) return nullptr;
    loaded_.push_back(*instance);
    return *instance;
  }
  std::shared_ptr<IModuleInstance> Load(const std::string& module_id,
                                        const ExtensionManifest& manifest = {},
                                        const ToggleLibraryExtensionPermissions& grants = {}) {
    return Load(script_, module_id, manifest, grants);
  }

  // Unloads `instance` now (once).
  void Unload(const std::shared_ptr<IModuleInstance>& instance) {
    auto it = std::find(loaded_.begin(), loaded_.end(), instance);
    if (it == loaded_.end()) return;
    loaded_.erase(it);
    instance->Unload();
  }

  void UnloadAll() {
    for (const auto& instance : loaded_) instance->Unload();
    loaded_.clear();
  }

  // A manifest asking for `module_id` with the given permission patterns.
  static ExtensionManifest ManifestWith(const std::string& module_id,
                                        std::vector<std::string> permissions = {},
                                        std::vector<std::string> optional_permissions = {}) {
    ExtensionManifest manifest;
    manifest.version = "1.0.0";
    manifest.modules[module_id] = ExtensionManifestModule{
        .optional = false,
        .permissions = std::move(permissions),
        .optional_permissions = std::move(optional_permissions),
        .module_version = "",
    };
    return manifest;
  }

  testing::NiceMock<testsupport::FakeEngine> engine_;
  ModuleLoaderEngine engine_ref_;
  // Where the contexts made from now on post the engine's work; none: the script pool.
  std::shared_ptr<IEngineWork> engine_work_;
  std::vector<std::shared_ptr<IModuleInstance>> loaded_;
};

}  // namespace kuv
