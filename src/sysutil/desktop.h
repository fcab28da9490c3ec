// Switching the product's GNOME Shell extension on and off through `gnome-extensions`.
#pragma once

#include <string>

#include "sysutil/process.h"
#include "util/error.h"

namespace sysutil {

inline constexpr char kVibrancyExtensionUUID[] = "vibrancy@kuv.app";

struct DesktopSettings {
  // The UUID of the product's GNOME Shell extension.
  std::string extension_uuid = kVibrancyExtensionUUID;
  // Environment `gnome-extensions` is found and run with.
  ProcessOptions process;
};

// "failed to enable gnome extension: <cause>" when the tool cannot start or fails.
util::Error VibrancyEnable(const DesktopSettings& settings = {});
// "failed to disable gnome extension: <cause>" likewise.
util::Error VIbrancyDisable(const DesktopSettings& settings = {});

}  // namespace sysutil
