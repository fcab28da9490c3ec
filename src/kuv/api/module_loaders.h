// The registry of built-in modules: each module id with the constructor of its loader.
// The engine makes one loader per registered module when it reloads its library.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/analytics.h"
#include "kuv/api/engine.h"
#include "kuv/api/modules.h"
#include "kuv/records/permissions.h"

namespace kuv {

// What a loader keeps of the engine that made it. Neither is owned: the engine outlives
// its loaders.
struct ModuleLoaderEngine {
  IEngine* engine = nullptr;
  // The engine's own session, on which modules report their events.
  std::shared_ptr<analytics::IAnalyticsSession> analytics;
};

// Makes a module's loader for `engine` with the module-wide grants saved for it.
// Loader constructors cannot fail.
using ModuleLoaderConstructor = std::function<std::shared_ptr<IModuleLoader>(
    const ModuleLoaderEngine& engine, const ToggleLibraryModulePermissions& permissions)>;

class ModuleLoaders {
 public:
  // Adds a module, or replaces the constructor of one already registered.
  void Register(std::string module_id, ModuleLoaderConstructor constructor);
  // The constructor of a module, or null when no built-in module has that id.
  const ModuleLoaderConstructor* Find(std::string_view module_id) const;
  bool Contains(std::string_view module_id) const { return Find(module_id) != nullptr; }
  // Module ids in the order they were registered.
  std::vector<std::string> Ids() const;
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, ModuleLoaderConstructor>> entries_;
};

}  // namespace kuv
