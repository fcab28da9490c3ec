/*
 * Tells whether a fetched update list still applies to the installed extension, and turns such a
 * list into a page.
 */
#include "kuv/api/update_check.h"

namespace kuv {

bool UpdateCheck::SameInstallation(const ExtensionState& state,
                                   const ExtensionManifest& manifest) const {
  // The same version reinstalled in the same folder is told apart by its install time alone.
  return state.id == extension_id && state.path == path && state.time_installed == time_installed &&
         manifest.version == version && manifest.update_url == update_url;
}

Page<ExtensionUpdate> ToUpdatePage(const UpdateManifestExtensions& entry) {
  Page<ExtensionUpdate> page;
  page.total = entry.count;
  page.list.reserve(entry.updates.size());
  for (const UpdateManifestExtension& update : entry.updates) {
    page.list.push_back(
        ExtensionUpdate{.version = update.version, .version_name = update.version_name});
  }
  return page;
}

}  // namespace kuv
