// The metadata phase: finding the package, its manifest, id, size and key.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>

#include "kuv/api/module_views.h"
#include "kuv/installer/installer_core.h"
#include "kuv/installer/update_download.h"
#include "kuv/installer/zip_extract.h"
#include "util/cached_reader_at.h"
#include "util/excerpt.h"
#include "util/file.h"
#include "util/path.h"
#include "util/random_id.h"
#include "util/remote_file.h"

namespace kuv {

namespace {

// A uniformly chosen index below `count`, from the secure random source.
util::Result<size_t> RandomIndex(size_t count) {
  // Values at or above the largest multiple of `count` would favour small indexes.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % count;
  // `count` must not be zero, as it is a divisor; the caller draws only when there are at least
  // two entries. For a count of 10, UINT64_MAX % 10 is 5, so the six values from UINT64_MAX - 5
  // upwards are drawn again and each index keeps an equal share of the rest.
  while (true) {
    uint64_t value = 0;
    const ssize_t got = ::getrandom(&value, sizeof value, 0);
    if (got < 0 && errno == EINTR) continue;
    // A short read does not set errno, so it is reported as EIO rather than with whatever errno
    // last held.
    if (got != static_cast<ssize_t>(sizeof value)) {
      return util::OSError("getrandom", got < 0 ? errno : EIO);
    }
    if (value < limit) return static_cast<size_t>(value % count);
  }
}

// A manifest names a few icon sizes; a list with more different names than this names
// icons that no manifest has.
constexpr size_t kMaxIconNames = 1024;

// Once the events have their text, the requested icons only choose what to extract, where
// a repeat counts once: a long list of repeats from outside need not stay.
util::StringList IconsToExtract(const util::StringList& icons) {
  return util::WithoutRepeats(icons, kMaxIconNames);
}

// The sum stops at INT64_MAX instead of overflowing: with a total of INT64_MAX - 5 and an entry of
// 10, the room left is 5, so the total becomes INT64_MAX. The comparison is made on unsigned
// values because a declared size may not fit int64_t at all.
int64_t SumOfDeclaredSizes(const util::ZipArchive& archive) {
  int64_t total = 0;
  for (const util::ZipEntry& entry : archive.entries()) {
    const uint64_t size = entry.uncompressed_size;
    total = size > static_cast<uint64_t>(INT64_MAX - total) ? INT64_MAX
                                                            : total + static_cast<int64_t>(size);
  }
  return total;
}

}  // namespace

// Reads an unpacked extension where it lies: nothing is copied, and the same path is recorded both
// as the work folder and as the install path, with no public key. The slow steps run without the
// lock; only the publishing at the end takes it.
util::Error InstallerCore::LoadMetadataPathDirectory(const std::string& path) {
  Event("load_metadata.path_directory", {{"path", path}});
  SetProgress(0, 3);
  util::Result<ExtensionManifest> manifest = ReadExtensionManifest(path);
  if (!manifest.ok()) return util::Wrap(manifest.error(), "failed to read extension manifest");
  SetProgress(1, 3);
  // Every install of a folder makes a new extension.
  util::Result<std::string> extension_id = util::RandomID(32);
  if (!extension_id.ok()) return extension_id.error();
  SetProgress(2, 3);
  util::Result<int64_t> size = util::GetDirectorySize(path);
  if (!size.ok()) return size.error();

  ExtensionInstallerMetadata result;
  // Modules and permissions are worked out from the manifest, so both calls must come before the
  // manifest is moved into the result.
  result.modules = NewToggleInstallerExtensionModules(*manifest, environment_.modules);
  result.permissions =
      NewToggleInstallerExtensionPermissionsAllModuels(*manifest, environment_.modules);
  result.manifest = std::move(*manifest);
  result.data = {*extension_id, path, path, *size, ""};
  // `canceled` is checked under the same lock that guards the writes, so a cancel that came first
  // leaves metadata, state and start untouched. That case returns no error. Otherwise all of them
  // change together, and nobody holding the lock sees the metadata without its matching state.
  std::lock_guard lock(mu);
  if (canceled) return {};
  metadata = std::move(result);
  state.metadata = true;
  state.now = 100;
  state.total = 100;
  start = InstallWork{InstallWork::Kind::kDirectory};
  state.running = false;
  return {};
}

// Loads a package from a local file. A signature that cannot be read does not end the phase: the
// error goes to analytics and the log, the validator stays empty, and LoadMetadataZip then makes a
// random id. Failing to open the archive does end it.
util::Error InstallerCore::LoadMetadataPathFile(const std::string& path, util::StringList icons) {
  // Made once for the phase's events, which share it: the list comes from outside and may
  // be long.
  util::JsonValue icons_json = util::ToJSON(icons);
  Event("load_metadata.path_file", {{"path", path}, {"icons", icons_json}});
  icons = IconsToExtract(icons);
  std::optional<util::Validator> validator;
  if (util::Result<util::Validator> read = util::NewValidatorFromSignedFile(path); read.ok()) {
    validator = std::move(*read);
  } else {
    const util::Error unsigned_package = util::Wrap(read.error(), "zip file is not signed");
    AnalyticsError(unsigned_package);
    LogError(unsigned_package);
  }
  util::Result<std::unique_ptr<util::ZipArchive>> archive = util::ZipArchive::OpenFile(path);
  if (!archive.ok()) return util::Wrap(archive.error(), "failed to open zip file");
  // No id and no install path are given here, so the id comes from the signer's key or is random,
  // and the path is built from that id under the extensions directory.
  return LoadMetadataZip(**archive, validator, "", "", icons, std::move(icons_json),
                         {InstallWork::Kind::kZipFile, path, false, 0});
}

// Takes one of two routes. When the server announces a length and supports ranges, the archive is
// read in place over the network, and the install work names the url. Otherwise the whole package
// is downloaded first, and the work names the local file. Both routes end in LoadMetadataZip.
util::Error InstallerCore::LoadMetadataURLZip(const std::string& url,
                                              const std::string& extension_id,
                                              const std::string& extension_path,
                                              util::StringList icons) {
  util::JsonValue icons_json = util::ToJSON(icons);
  Event("load_metadata.url_zip",
        {{"url", url}, {"id", extension_id}, {"path", extension_path}, {"icons", icons_json}});
  icons = IconsToExtract(icons);
  util::Result<std::shared_ptr<util::URLReaderAt>> remote =
      util::NewURLReaderAtWithContext(stop_token(), url);
  if (!remote.ok())
    return util::Wrapf(remote.error(), "failed to open zip at url {}", util::Excerpt(url));
  // Runs on each return below, whichever route is taken. It is declared after `remote` and so
  // destroyed before it, which keeps the reader alive while its connections are closed.
  struct IdleConnectionsCloser {
    util::URLReaderAt& reader;
    ~IdleConnectionsCloser() { reader.CloseIdleConnections(); }
  } closer{**remote};

  // A package whose length the server does not announce cannot be read by offsets.
  if ((*remote)->Size() >= 0 && !(*remote)->VerifyRangeSupport()) {
    // The signature check and the archive share this one cached reader, so both go through the
    // same block settings instead of each reading the remote file on its own.
    const auto cached = std::make_shared<util::CachedReaderAt>(
        *remote, environment_.options.remote_block_size, environment_.options.remote_max_blocks);
    std::optional<util::Validator> validator;
    if (util::Result<util::Validator> read = util::NewValidatorFromSignedReaderAt(*cached);
        read.ok()) {
      validator = std::move(*read);
    } else {
      LogError(util::Wrap(read.error(), "zip file is not signed"));
    }
    util::Result<std::unique_ptr<util::ZipArchive>> archive = util::ZipArchive::Open(cached);
    if (!archive.ok()) return util::Wrap(archive.error(), "failed to open zip file");
    return LoadMetadataZip(**archive, validator, extension_id, extension_path, icons,
                           std::move(icons_json), {InstallWork::Kind::kZipURL, url, true, 0});
  }

  // From here on the package is fetched whole, because it cannot be read by offsets.
  const std::string zip_path = DownloadPath();
  if (util::Error err = util::MakeDirectories(environment_.directory_temp, 0777)) {
    return util::Wrapf(err, "failed to download zip from url {}", util::Excerpt(url));
  }
  // The download obeys the phase's stop token and the package size limit, and its callback passes
  // the byte counts on as the phase's progress.
  util::Result<int64_t> downloaded = util::DownloadFileWithContext(
      stop_token(), url, zip_path, [this](int64_t now, int64_t total) { SetProgress(now, total); },
      environment_.options.max_package_size);
  if (!downloaded.ok()) {
    return util::Wrapf(downloaded.error(), "failed to download zip from url {}",
                       util::Excerpt(url));
  }
  std::optional<util::Validator> validator;
  if (util::Result<util::Validator> read = util::NewValidatorFromSignedFile(zip_path); read.ok()) {
    validator = std::move(*read);
  } else {
    LogError(util::Wrap(read.error(), "downloaded zip file is not signed"));
  }
  util::Result<std::unique_ptr<util::ZipArchive>> archive = util::ZipArchive::OpenFile(zip_path);
  if (!archive.ok()) {
    // A download that is not a readable zip is of no further use, so it is deleted. A file already
    // gone (ENOENT) counts as deleted; another failure to remove it is joined to the open error,
    // so neither hides the other.
    util::Error removed;
    if (std::remove(zip_path.c_str()) != 0 && errno != ENOENT) {
      removed = util::OSError("remove", zip_path, errno);
    }
    return util::JoinErrors(removed, util::Wrap(archive.error(), "failed to open zip file"));
  }
  return LoadMetadataZip(**archive, validator, extension_id, extension_path, icons,
                         std::move(icons_json), {InstallWork::Kind::kZipFile, zip_path, true, 0});
}

// Turns an update address into a package address: it asks for one update, picks one of its
// downloads and hands that to LoadMetadataURLZip. The icon list is passed on unreduced, since the
// next step writes its own event with the full list.
util::Error InstallerCore::LoadMetadataURLManifest(const std::string& url,
                                                   const std::string& version,
                                                   const std::string& extension_id,
                                                   const std::string& extension_path,
                                                   util::StringList icons) {
  Event("load_metadata.url_manifest", {{"url", url},
                                       {"version", version},
                                       {"id", extension_id},
                                       {"path", extension_path},
                                       {"icons", util::ToJSON(icons)}});
  // No deadline is set, so the fetch falls back to the default time limit in update_download.cc;
  // the stop token can end it sooner.
  FetchContext context;
  context.stop = stop_token();
  // Only the first update is used: a list longer than the limit asked for is not held.
  util::Result<UpdateManifestExtensions> updates =
      DownloadExtensionUpdatesWithContext(context, url, extension_id, version, 1, 0, 1);
  if (!updates.ok()) return util::Wrap(updates.error(), "failed to download extension updates");
  if (updates->updates.empty()) return util::NewError("no updates found");
  // This refers into `updates`, which therefore has to outlive the last use of `downloads`. Both
  // empty cases are refused first, as front() and the index below need at least one element.
  const std::vector<UpdateManifestDownload>& downloads = updates->updates.front().downloads;
  if (downloads.empty()) return util::NewError("no downloads found");
  // A single download is taken without drawing a random number, so that case cannot fail for lack
  // of randomness.
  size_t chosen = 0;
  if (downloads.size() > 1) {
    util::Result<size_t> index = RandomIndex(downloads.size());
    if (!index.ok()) return util::Wrap(index.error(), "failed to generate a random number");
    chosen = *index;
  }
  return LoadMetadataURLZip(downloads[chosen].download_url, extension_id, extension_path,
                            std::move(icons));
}

// The common end of the zip routes: it settles the id, extracts only the manifest and the
// requested icons into the work folder, and publishes the result together with `work`, which
// describes the install still to be done.
util::Error InstallerCore::LoadMetadataZip(const util::ZipArchive& archive,
                                           const std::optional<util::Validator>& validator,
                                           const std::string& extension_id,
                                           const std::string& extension_path,
                                           const util::StringList& icons,
                                           util::JsonValue icons_json, InstallWork work) {
  // The last event with the icons: their text goes with it, before the phase's work.
  Event("load_metadata.zip",
        {{"id", extension_id}, {"path", extension_path}, {"icons", std::move(icons_json)}});
  std::string public_key;
  std::string key_id;
  if (validator) {
    util::Result<std::string> pem = validator->ExportPublicKeyToPEM();
    if (!pem.ok()) return pem.error();
    public_key = std::move(*pem);
    util::Result<std::string> id = validator->ExportID(32);
    if (!id.ok()) return id.error();
    key_id = std::move(*id);
  }
  // The id is the given one, else the signer's, else a random one. With a validator, a given id
  // that differs from the key's id fails below, while an id taken from the key matches by
  // construction. Without a validator, a given id is kept as it is.
  std::string id = extension_id;
  if (id.empty() && validator) id = key_id;
  if (id.empty()) {
    util::Result<std::string> random = util::RandomID(32);
    if (!random.ok()) return random.error();
    id = std::move(*random);
  }
  // A given id has to be the signer's.
  if (validator && key_id != id) return util::NewError("Extension ID mismatch");
  // Counts every entry of the archive, not just the few extracted in this phase.
  const int64_t size = SumOfDeclaredSizes(archive);

  const std::string work_directory = WorkDirectory();
  ZipExtractor extractor(work_directory, {stop_token(), [this](const std::string& destination) {
                                            Event("start.zip_file", {{"dst", destination}});
                                          }});
  bool manifest_found = false;
  // The name must match exactly, so a manifest inside a subfolder is not taken. The loop does not
  // stop at the first match: if the name occurs twice, the later entry overwrites the earlier one.
  for (const util::ZipEntry& entry : archive.entries()) {
    if (entry.name != kExtensionManifestFile) continue;
    manifest_found = true;
    if (util::Error err = extractor.Extract(archive, entry)) {
      return util::Wrap(err, "failed to extract manifest");
    }
  }
  if (!manifest_found) return util::NewError("manifest not found in zip file");
  // Reads the file just extracted, so this has to follow the loop above.
  util::Result<ExtensionManifest> manifest = ReadExtensionManifest(work_directory);
  if (!manifest.ok()) return util::Wrap(manifest.error(), "invalid manifest");

  // A size asked for again is extracted once: the list comes from outside, and a long one
  // repeating a size would otherwise extract the same file again for every item.
  std::set<std::string_view> extracted_icons;
  // A requested size that the manifest lacks is skipped without an error. The set holds views of
  // the manifest's own keys, so the manifest must not be moved or changed until this loop is done.
  for (const std::string_view icon : icons) {
    const auto found = manifest->icons.find(icon);
    if (found == manifest->icons.end() || !extracted_icons.insert(found->first).second) continue;
    // Both paths are cleaned before they are compared, so two spellings of one path can match. An
    // icon that has no entry in the archive is passed over, not treated as a failure.
    const std::string icon_path = util::CleanPath(found->second);
    for (const util::ZipEntry& entry : archive.entries()) {
      if (util::CleanPath(entry.name) != icon_path) continue;
      if (util::Error err = extractor.Extract(archive, entry)) {
        return util::Wrapf(err, "failed to extract icon {}", util::Excerpt(found->second));
      }
    }
  }

  ExtensionInstallerMetadata result;
  result.modules = NewToggleInstallerExtensionModules(*manifest, environment_.modules);
  result.permissions =
      NewToggleInstallerExtensionPermissionsAllModuels(*manifest, environment_.modules);
  result.manifest = std::move(*manifest);
  // A given path wins. Otherwise an id of "abc" under an extensions directory "/ext" gives
  // "/ext/abc".
  const std::string install_path = extension_path.empty()
                                       ? util::JoinPath(environment_.directory_extensions, id)
                                       : extension_path;
  result.data = {id, work_directory, install_path, size, public_key};
  // Publishes as the directory phase does: a cancel seen under the lock returns no error and
  // changes nothing. Otherwise `start` is set along with the metadata it belongs to.
  std::lock_guard lock(mu);
  if (canceled) return {};
  metadata = std::move(result);
  state.metadata = true;
  state.now = 100;
  state.total = 100;
  start = std::move(work);
  state.running = false;
  return {};
}

}  // namespace kuv
