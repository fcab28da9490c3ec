/*
 * Tidies the data folder at start and logs the result. CleanDataFolder lets two steps, emptying
 * the work folder and then removing temporary files of three settings files, add to one list of
 * paths, which NameList turns into a single line. After that the folders under the extensions
 * folder are compared with the library manifest, and the difference is reported without touching
 * them. A cleaning step that fails is logged and the next one still runs.
 */
#include "control/data_folder.h"

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "analytics/analytics_config.h"
#include "kuv/records/library_manifest.h"
#include "sysutil/launch_json.h"
#include "util/error.h"
#include "util/file.h"
#include "util/path.h"

namespace control {
namespace {

// A crash loop can leave many entries: the line names this many and counts the rest.
constexpr size_t kNamesShown = 20;

// `paths` relative to the data folder, joined by ", ".
std::string NameList(const std::string& directory_data, const std::vector<std::string>& paths) {
  std::string text;
  // With 23 paths the loop stops after 20 names and the text ends in ", and 3 more".
  for (size_t i = 0; i < paths.size() && i < kNamesShown; ++i) {
    if (!text.empty()) text += ", ";
    std::string_view path = paths[i];
    // The slash is part of the match: for the folder "data", "data/tmp/x" is shown as "tmp/x",
    // while "database/x" keeps its full text.
    if (path.starts_with(directory_data + "/")) path.remove_prefix(directory_data.size() + 1);
    text += path;
  }
  if (paths.size() > kNamesShown) {
    text += ", and " + std::to_string(paths.size() - kNamesShown) + " more";
  }
  return text;
}

// lstat does not follow symbolic links, so a link to a folder does not count as one; neither does
// a path that cannot be examined.
bool IsFolder(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Either match is enough: the entry's id equals the folder's name, or its recorded path, once
// cleaned, equals the folder's path. An extension kept under a name other than its id is therefore
// still found.
bool IsListed(const kuv::LibraryManifest& library, const std::string& folder,
              const std::string& name) {
  for (const kuv::LibraryManifestExtension& entry : library.extensions) {
    if (entry.state.id == name || util::CleanPath(entry.state.path) == folder) return true;
  }
  return false;
}

void WarnOfUnlistedExtensions(const std::string& directory_data, util::Logger& logger) {
  const std::string extensions = util::JoinPath(directory_data, kExtensionsFolder);
  const util::Result<std::vector<std::string>> names = util::FolderNames(extensions);
  if (!names.ok()) {
    logger.Err(util::Wrap(names.error(), "failed to look for unlisted extension folders"));
    return;
  }
  // A library that cannot be read fails the start on its own; nothing to compare here.
  const util::Result<kuv::LibraryManifest> library = kuv::ReadLibraryManifest(directory_data);
  if (!library.ok()) return;
  std::vector<std::string> unlisted;
  for (const std::string& name : *names) {
    const std::string folder = util::JoinPath(extensions, name);
    if (IsFolder(folder) && !IsListed(*library, folder, name)) unlisted.push_back(folder);
  }
  if (unlisted.empty()) return;
  logger.Warning("Kept folders that " + std::string(kuv::kLibraryManifestFile) +
                 " does not list: " + NameList(directory_data, unlisted));
}

}  // namespace

void CleanDataFolder(const std::string& directory_data, util::Logger& logger) {
  std::vector<std::string> removed;
  if (util::Error err =
          util::EmptyFolder(util::JoinPath(directory_data, kTemporaryFolder), &removed)) {
    logger.Err(util::Wrap(err, "failed to empty the installers' work folder"));
  }
  const std::string settings_files[] = {
      util::JoinPath(directory_data, kuv::kLibraryManifestFile),
      util::JoinPath(directory_data, sysutil::kLaunchFileName),
      util::JoinPath(directory_data, "analytics", analytics::kConfigFileName),
  };
  for (const std::string& file : settings_files) {
    if (util::Error err = util::RemoveAtomicWriteLeftovers(file, &removed)) {
      logger.Err(util::Wrap(err, "failed to remove leftover temporary files"));
    }
  }
  if (!removed.empty()) {
    logger.Info("Removed what an interrupted run left: " + NameList(directory_data, removed));
  }
  WarnOfUnlistedExtensions(directory_data, logger);
}

}  // namespace control
