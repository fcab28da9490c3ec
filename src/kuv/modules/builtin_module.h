// The shape all built-in modules share: a loader per module for the whole process,
// which holds the compiled-in manifest and the module-wide grants and makes one
// instance per script; and the instance, which installs the module's script objects
// into one script and registers its platform handlers, and takes both away again.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kuv/api/module_loaders.h"
#include "kuv/api/modules.h"
#include "kuv/script/module_context.h"
#include "util/error.h"

namespace kuv {

// What a built-in module declares about itself.
struct BuiltinModuleDescription {
  std::string_view id;
  std::string_view name;
  std::string_view version;
  std::string_view description;
  // Permission key and its description; none of them is revokable.
  std::vector<std::pair<std::string_view, std::string_view>> permissions;
};

// A fresh "mod-v1" manifest of a built-in module.
ModuleManifest NewBuiltinModuleManifest(const BuiltinModuleDescription& description);

// The grant rule of loaders and instances alike: only declared keys, each listed once.
util::Error GrantPermission(const ModuleManifest& manifest, std::vector<std::string>& list,
                            const std::string& permission);
util::Error RevokePermission(const ModuleManifest& manifest, std::vector<std::string>& list,
                             const std::string& permission);

class BuiltinModuleInstance;

class BuiltinModuleLoader : public IModuleLoader,
                            public std::enable_shared_from_this<BuiltinModuleLoader> {
 public:
  BuiltinModuleLoader(const ModuleLoaderEngine& engine, const BuiltinModuleDescription& description,
                      const ToggleLibraryModulePermissions& permissions);

  void Dispose() override {}
  const ModuleManifest& GetManifest() const override { return manifest_; }
  ToggleInfoModulePermissions GetPermissions() const override;
  ModuleState GetState() const override { return state_; }
  util::Result<Page<ModuleUpdate>> GetUpdates(int64_t limit, int64_t offset) override;
  util::Error Grant(const std::string& permission) override;
  util::Result<std::shared_ptr<IModuleInstance>> Load(
      std::shared_ptr<ModuleContext> context,
      const ToggleLibraryExtensionPermissions& permissions) final;
  util::Error Revoke(const std::string& permission) override;
  util::Error Uninstall() override;

  const ModuleLoaderEngine& engine() const { return engine_; }

 protected:
  // The module's own instance for one script, not yet loaded.
  virtual std::shared_ptr<BuiltinModuleInstance> NewInstance(
      std::shared_ptr<ModuleContext> context, ToggleLibraryExtensionPermissions permissions) = 0;

 private:
  const ModuleLoaderEngine engine_;
  const ModuleState state_;
  const ModuleManifest manifest_;
  ToggleLibraryModulePermissions permissions_;
};

class BuiltinModuleInstance : public IModuleInstance {
 public:
  BuiltinModuleInstance(std::shared_ptr<ModuleContext> context,
                        std::shared_ptr<BuiltinModuleLoader> loader,
                        ToggleLibraryExtensionPermissions permissions);

  // What the extension holds of the module's permissions for this script.
  ToggleInfoExtensionPermissions GetPermissions() const override;
  util::Error Grant(const std::string& permission) override;
  util::Error Revoke(const std::string& permission) override;

  const std::shared_ptr<ModuleContext>& context() const { return context_; }
  const BuiltinModuleLoader& loader() const { return *loader_; }
  // A copy: the list may change on the engine's thread while a script's task reads it.
  ToggleLibraryExtensionPermissions permissions() const;

 protected:
  friend class BuiltinModuleLoader;

  // Makes the module's script objects, functions and events, appending every failure
  // to `errors` and going on.
  virtual void MakeResources(std::vector<util::Error>& errors) = 0;
  // Attaches the objects to the script and registers the platform handlers.
  virtual void Install() = 0;

 private:
  const std::shared_ptr<ModuleContext> context_;
  const std::shared_ptr<BuiltinModuleLoader> loader_;
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  mutable std::mutex mu_;  // guards permissions_
  ToggleLibraryExtensionPermissions permissions_;
};

}  // namespace kuv
