/*
 * Enables or disables a desktop extension by running a command-line tool with the action and the
 * extension's UUID, then names the failed action in the error.
 */
#include "sysutil/desktop.h"

namespace sysutil {
namespace {

util::Error RunGnomeExtensions(const char* action, const DesktopSettings& settings) {
  // Only the run's error is kept; the rest of the process result is discarded.
  return RunProcess("gnome-extensions", {action, settings.extension_uuid}, settings.process).error;
}

}  // namespace

util::Error VibrancyEnable(const DesktopSettings& settings) {
  if (util::Error err = RunGnomeExtensions("enable", settings)) {
    return util::Wrap(err, "failed to enable gnome extension");
  }
  return {};
}

util::Error VIbrancyDisable(const DesktopSettings& settings) {
  if (util::Error err = RunGnomeExtensions("disable", settings)) {
    return util::Wrap(err, "failed to disable gnome extension");
  }
  return {};
}

}  // namespace sysutil
