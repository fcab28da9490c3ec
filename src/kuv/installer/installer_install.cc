// The install phase: the signature check and the extraction of the whole package.
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "kuv/installer/installer_core.h"
#include "kuv/installer/zip_extract.h"
#include "util/excerpt.h"
#include "util/file.h"
#include "util/remote_file.h"

namespace kuv {

namespace {

// Caps at INT64_MAX where a plain sum would overflow, which is undefined for signed integers:
// INT64_MAX - 5 plus 10 gives INT64_MAX. `b` must not be negative, or the subtraction in the test
// overflows itself.
int64_t SaturatingAdd(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

}  // namespace

// `work` is the copy that Start captured for this thread, so it and the path inside it stay valid
// after CompleteInstall resets `start`.
util::Error InstallerCore::RunInstall(const InstallWork& work) {
  switch (work.kind) {
    case InstallWork::Kind::kDirectory:
      return StartPathDirectory();
    case InstallWork::Kind::kZipURL:
      return StartZipURL(work.source);
    case InstallWork::Kind::kZipFile:
      return StartZip(work.source, work.delete_on_extract, work.downloaded);
  }
  return {};
}

// The folder is already where the extension will live, so there is nothing to extract and the
// phase completes at once.
util::Error InstallerCore::StartPathDirectory() {
  Event("start.path_directory");
  CompleteInstall();
  return {};
}

util::Error InstallerCore::StartZipURL(const std::string& url) {
  Event("start.zip_url", {{"url", url}});
  const int64_t install_size = Metadata().data.install_size;
  const std::string zip_path = DownloadPath();
  util::Result<int64_t> downloaded = util::DownloadFileWithContext(
      stop_token(), url, zip_path,
      [this, install_size](int64_t now, int64_t total) {
        SetProgress(now, SaturatingAdd(total, install_size));
      },
      environment_.options.max_package_size);
  if (!downloaded.ok()) {
    return util::Wrapf(downloaded.error(), "failed to download zip from url {}",
                       util::Excerpt(url));
  }
  return StartZip(zip_path, true, *downloaded);
}

util::Error InstallerCore::StartZip(const std::string& path, bool delete_on_extract,
                                    int64_t downloaded) {
  Event("start.zip",
        {{"path", path}, {"deleteOnExtract", delete_on_extract}, {"downloaded", downloaded}});
  const ExtensionInstallerData data = Metadata().data;
  const int64_t total = SaturatingAdd(downloaded, data.install_size);
  SetProgress(downloaded, total);
  // The signature is checked over the whole file before extraction, so a package that fails leaves
  // nothing unpacked in the work folder.
  if (!data.public_key.empty()) {
    util::Result<util::Validator> validator = util::NewValidatorFromPEM(data.public_key);
    if (!validator.ok()) return util::Wrap(validator.error(), "failed to create zip validator");
    if (util::Error err = validator->VerifySignedFile(path)) {
      return util::Wrap(err, "zip verification failed");
    }
  }
  const ExtractOptions options{stop_token(), [this](const std::string& destination) {
                                 Event("start.zip_file", {{"dst", destination}});
                               }};
  if (util::Error err = ExtractZipArchive(path, data.temporary_path, options, [&](int64_t written) {
        SetProgress(SaturatingAdd(downloaded, written), total);
      })) {
    return util::Wrap(err, "failed to extract zip file");
  }
  // Deleted only once extraction has succeeded; after an earlier failure a downloaded package
  // stays until a cancel removes it. A failed delete fails the install too, since CompleteInstall
  // is not reached.
  if (delete_on_extract && std::remove(path.c_str()) != 0) {
    return util::Wrap(util::OSError("remove", path, errno), "failed to delete zip file");
  }
  CompleteInstall();
  return {};
}

}  // namespace kuv
