/*
 * Keeps one constructor per module id in a list searched from the front, which Register fills and
 * Find and Ids read.
 */
#include "kuv/api/module_loaders.h"

#include <algorithm>

namespace kuv {

void ModuleLoaders::Register(std::string module_id, ModuleLoaderConstructor constructor) {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const auto& entry) { return entry.first == module_id; });
  if (it != entries_.end()) {
    // Overwriting in place keeps the id's position: registering a, b, a leaves Ids() as a, b.
    it->second = std::move(constructor);
    return;
  }
  entries_.emplace_back(std::move(module_id), std::move(constructor));
}

const ModuleLoaderConstructor* ModuleLoaders::Find(std::string_view module_id) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const auto& entry) { return entry.first == module_id; });
  // The pointer leads into entries_, so registering the same id again changes the constructor
  // behind it.
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> ModuleLoaders::Ids() const {
  std::vector<std::string> ids;
  ids.reserve(entries_.size());
  for (const auto& entry : entries_) ids.push_back(entry.first);
  return ids;
}

}  // namespace kuv
