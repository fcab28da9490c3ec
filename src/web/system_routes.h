// The system routes under "/v1/system/": end the whole process, switch the product's
// GNOME Shell extension on and off ("vibrancy"), and make the product start with the
// user's desktop session through an XDG autostart entry. Every route answers any method.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "analytics/analytics.h"
#include "http/context.h"
#include "http/router.h"
#include "sysutil/desktop.h"
#include "util/error.h"
#include "util/json.h"
#include "util/json_shape.h"
#include "web/route_errors.h"

namespace web {

// The product's one-line tagline, shown as the autostart entry's comment.
inline constexpr char kProductTagline[] = "Extensions for your desktop";
inline constexpr char kAutostartFileName[] = "KUV.desktop";

// The user's home folder: HOME, which must be set and not empty.
util::Result<std::string> UserHomeFolder();

struct SystemRouteOptions {
  // How `gnome-extensions` is found and which extension it switches.
  sysutil::DesktopSettings desktop;
  // Finds the user's home folder; UserHomeFolder when empty.
  std::function<util::Result<std::string>()> home_folder;
  std::string tagline = kProductTagline;
};

struct SystemStartupRequest {
  bool enabled = false;
  // The product's command-line arguments in the autostart entry.
  std::string args;
};

util::Error DecodeJSON(const util::JsonValue& value, SystemStartupRequest* out);
// What each decoder above reads of a body; the rest is skipped while scanning.
const util::JsonShape& JsonShapeOf(const SystemStartupRequest*);

// The autostart entry: nine lines, each ended by a line feed.
std::string AutostartEntry(std::string_view tagline, std::string_view args);

// Arguments that could end the entry's Exec line early and smuggle in further lines or
// keys (a line feed, a carriage return or any other control character) are refused.
util::Error CheckStartupArgs(std::string_view args);

class SystemService {
 public:
  SystemService(std::shared_ptr<analytics::IAnalyticsSession> session, std::function<void()> close,
                SystemRouteOptions options);

  // Runs the close operation to its end, then answers {}. The close operation drops
  // every connection, this one included, so the client normally sees no answer.
  void OnExit(http::Context& ctx) const;
  void OnVibrancyEnable(http::Context& ctx) const;
  void OnVibrancyDisable(http::Context& ctx) const;
  // Writes ({"enabled": true, "args": ...}) or removes ({"enabled": false}) the
  // autostart entry "$HOME/.config/autostart/KUV.desktop". Every failure answers 400.
  void OnStartup(http::Context& ctx) const;

 private:
  void Fail(http::Context& ctx, int status, const std::string& message,
            const util::Error& reported) const;
  void Report(const char* event, analytics::Properties properties) const;
  // Writes or removes the entry; answers the failure itself and returns false.
  bool WriteEntry(http::Context& ctx, const std::string& folder, const std::string& file,
                  const std::string& args) const;
  bool RemoveEntry(http::Context& ctx, const std::string& file) const;

  const std::shared_ptr<analytics::IAnalyticsSession> session_;
  const std::function<void()> close_;
  const SystemRouteOptions options_;
  const RouteErrors errors_;
};

// Registers the four system routes on `root`, each for any method.
void RegisterSystem(const http::RouteGroup& root,
                    std::shared_ptr<analytics::IAnalyticsSession> session,
                    std::function<void()> close, SystemRouteOptions options = {});

}  // namespace web
