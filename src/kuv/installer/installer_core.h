// The state an installer shares with the threads of its phases, and the phases
// themselves. Only the installer's own files use it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "kuv/installer/extension_installer.h"
#include "kuv/records/installer_records.h"
#include "util/error.h"
#include "util/signed_package.h"
#include "util/string_list.h"
#include "util/zip_reader.h"

namespace kuv {

// The install phase chosen by the metadata phase for its source.
struct InstallWork {
  enum class Kind { kDirectory, kZipFile, kZipURL };
  Kind kind = Kind::kDirectory;
  // The package file (kZipFile) or URL (kZipURL).
  std::string source{};
  bool delete_on_extract = false;
  int64_t downloaded = 0;
};

class InstallerCore {
 public:
  InstallerCore(ExtensionInstallerEnvironment environment, std::string id);

  const std::string& id() const { return id_; }
  const ExtensionInstallerEnvironment& environment() const { return environment_; }
  std::stop_token stop_token() const { return stop_.get_token(); }
  bool stopped() const { return stop_.stop_requested(); }
  // Aborts downloads, remote reads and extraction of both phases.
  void RequestStop() { stop_.request_stop(); }
  // The work folder and the downloaded package under the temporary folder.
  std::string WorkDirectory() const;
  std::string DownloadPath() const;

  // Reporting.
  void Event(const std::string& name, analytics::Properties properties = {}) const;
  // "control.kuv.extension_installer.error".
  void AnalyticsError(const util::Error& err) const;
  void LogError(const util::Error& err) const;
  // Ends the phase with a failure; nothing once the installer is cancelled.
  void SetError(const util::Error& err);
  void SetProgress(int64_t now, int64_t total);
  // Ends the session once, whoever asks first.
  void EndSession();

  // A phase thread is about to start; `mu` must be held.
  void PhaseStartingLocked() { ++live_phases_; }
  // The thread announced by PhaseStartingLocked could not be started; `mu` must be held.
  void PhaseNotStartedLocked() { --live_phases_; }
  // The last words of a phase thread: once the installer is cancelled, the last phase to
  // end removes the work files, since only then can nothing more be written there.
  void PhaseEnded();
  // Called by Cancel after it has marked the installer: with no phase alive the files are
  // removed now, else by the phase that ends last.
  void CleanUpAfterCancel();

  // Phase 1, one per source. Failures are returned for SetError.
  util::Error LoadMetadataPathDirectory(const std::string& path);
  util::Error LoadMetadataPathFile(const std::string& path, util::StringList icons);
  util::Error LoadMetadataURLZip(const std::string& url, const std::string& extension_id,
                                 const std::string& extension_path, util::StringList icons);
  util::Error LoadMetadataURLManifest(const std::string& url, const std::string& version,
                                      const std::string& extension_id,
                                      const std::string& extension_path, util::StringList icons);
  // Phase 2.
  util::Error RunInstall(const InstallWork& work);

  // Guards everything below.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  mutable std::mutex mu;
  ExtensionInstallerState state;
  std::optional<ExtensionInstallerMetadata> metadata;
  bool canceled = false;
  std::optional<InstallWork> start;
  // Finish has moved the work folder into place.
  bool finished = false;

 private:
  // `icons_json` is the JSON text of `icons`, made once for the phase's events; it goes
  // with the last of them.
  util::Error LoadMetadataZip(const util::ZipArchive& archive,
                              const std::optional<util::Validator>& validator,
                              const std::string& extension_id, const std::string& extension_path,
                              const util::StringList& icons, util::JsonValue icons_json,
                              InstallWork work);
  util::Error StartPathDirectory();
  util::Error StartZipURL(const std::string& url);
  util::Error StartZip(const std::string& path, bool delete_on_extract, int64_t downloaded);
  // The metadata; only called once phase 1 has set it.
  ExtensionInstallerMetadata Metadata() const;
  void CompleteInstall();
  // Everything the installer wrote under the temporary folder; a folder installed in
  // place is never touched.
  void RemoveWorkFiles();
  // Whether a cancelled installer's files are still to be removed, marking them as being
  // removed; `mu` must be held.
  bool TakeCleanUpLocked();

  const ExtensionInstallerEnvironment environment_;
  const std::string id_;
  std::stop_source stop_;
  const std::shared_ptr<analytics::IAnalyticsSession> session_;
  std::once_flag session_ended_;
  // Guarded by `mu`: phase threads not yet ended, and whether a cancelled installer's
  // files were taken care of.
  int live_phases_ = 0;
  bool cleaned_up_ = false;
};

// The identifiers of the installer's analytics.
inline constexpr char kInstallerEventPrefix[] = "control.kuv.extension_installer.";

}  // namespace kuv
