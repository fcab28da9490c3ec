// The engine's extension installers: the interface of one installation, and the
// engine's operations on installers as the web routes see them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kuv/api/page.h"
#include "kuv/records/installer_records.h"
#include "kuv/records/permissions.h"
#include "util/error.h"
#include "util/string_list.h"

namespace kuv {

// One installation of an extension, driven by a client through the engine.
class IExtensionInstaller {
 public:
  virtual ~IExtensionInstaller() = default;

  virtual void Cancel() = 0;
  virtual util::Result<ExtensionInstallerMetadata> Finish() = 0;
  // Empty until the metadata is loaded.
  virtual std::optional<ExtensionInstallerMetadata> GetMetadata() const = 0;
  // A copy: a running phase never changes what the caller holds.
  virtual ExtensionInstallerState GetState() const = 0;
  virtual util::Error Start() = 0;
};

// The engine's operations on extension installers. Every operation is serialised by
// the engine's lock; unknown ids answer ErrNotFound.
class IEngineExtensionInstallers {
 public:
  virtual ~IEngineExtensionInstallers() = default;

  virtual util::Error ExtensionInstallerCancel(const std::string& installer_id) = 0;
  virtual util::Result<ExtensionInstallerState> ExtensionInstallerCreateID(
      const std::string& extension_id, const std::string& version,
      const util::StringList& icons) = 0;
  virtual util::Result<ExtensionInstallerState> ExtensionInstallerCreatePath(
      const std::string& path, const util::StringList& icons) = 0;
  virtual util::Result<ExtensionInstallerState> ExtensionInstallerCreateURL(
      const std::string& url, const std::string& version, const util::StringList& icons) = 0;
  // The client's choices are kept as given: an absent list is saved as null.
  virtual util::Result<ExtensionInstallerMetadata> ExtensionInstallerFinish(
      const std::string& installer_id, const std::optional<util::StringList>& modules,
      const std::optional<util::JsonObjectText>& permissions) = 0;
  // `extension_id` may be empty: every installer.
  virtual Page<ExtensionInstallerState> ExtensionInstallerGetList(
      int64_t limit, int64_t offset, const std::string& extension_id) = 0;
  virtual util::Result<ExtensionInstallerMetadata> ExtensionInstallerGetMetadata(
      const std::string& installer_id) = 0;
  virtual util::Result<ExtensionInstallerState> ExtensionInstallerGetState(
      const std::string& installer_id) = 0;
  virtual util::Error ExtensionInstallerStart(const std::string& installer_id) = 0;
};

}  // namespace kuv
