// The modules whose every function and event belongs to the platform (tabs, web
// sessions, webviews, windows). Each is data: its manifest and the names of its
// functions and events. One loader reads such a table: every function forwards its
// call to the platform as "kuv.<module>.<function>" and settles with the answer, and
// every event is fired by the platform's "kuv.<module>.<event>.dispatch".
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuv/modules/builtin_module.h"
#include "kuv/script/event_handler.h"

namespace kuv {

struct ForwardedModuleTable {
  BuiltinModuleDescription description;
  // In the order in which they are made, set and released.
  std::span<const std::string_view> functions;
  std::span<const std::string_view> events;
};

class ForwardedModuleLoader : public BuiltinModuleLoader {
 public:
  // `table` must outlive the loader (the modules' tables are static).
  ForwardedModuleLoader(const ModuleLoaderEngine& engine, const ForwardedModuleTable& table,
                        const ToggleLibraryModulePermissions& permissions);

  const ForwardedModuleTable& table() const { return table_; }

 protected:
  std::shared_ptr<BuiltinModuleInstance> NewInstance(
      std::shared_ptr<ModuleContext> context,
      ToggleLibraryExtensionPermissions permissions) override;

 private:
  const ForwardedModuleTable& table_;
};

class ForwardedModuleInstance : public BuiltinModuleInstance {
 public:
  ForwardedModuleInstance(std::shared_ptr<ModuleContext> context,
                          std::shared_ptr<BuiltinModuleLoader> loader,
                          ToggleLibraryExtensionPermissions permissions,
                          const ForwardedModuleTable& table);

  void Unload() override;

 protected:
  void MakeResources(std::vector<util::Error>& errors) override;
  void Install() override;

 private:
  // "kuv.<module>.<name>"
  std::string MethodOf(std::string_view name) const;

  const ForwardedModuleTable& table_;
  jsengine::ObjectPtr object_;
  // Parallel to the table; an entry stays null when it could not be made.
  std::vector<jsengine::FunctionPtr> functions_;
  std::vector<std::shared_ptr<EventHandler>> events_;
};

// A loader constructor for the module of `table`.
std::shared_ptr<IModuleLoader> NewForwardedModule(
    const ForwardedModuleTable& table, const ModuleLoaderEngine& engine,
    const ToggleLibraryModulePermissions& permissions);

}  // namespace kuv
