/*
 * Serves the requests that end the process, switch a desktop extension and manage an autostart
 * entry. RegisterSystem builds one shared SystemService and binds its handlers to their paths. A
 * handler does its work first and stops at the first failure; the extension and startup handlers
 * send their analytics event only once the work has succeeded, just before ReplyDone. OnStartup
 * takes the longest path: decode the body, find the home folder, derive the entry's path, then
 * write or remove the file.
 */
#include "web/system_routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "util/file.h"
#include "util/path.h"
#include "web/reply.h"
#include "web/route_helpers.h"

namespace web {
namespace {

// One mode serves both the created directories and the entry file; a directory needs the execute
// bits to be entered.
constexpr mode_t kAutostartMode = 0755;

// Removes a file; an absent one is no failure.
util::Error RemoveIfPresent(const std::string& path) {
  // lstat does not follow links: a dangling symbolic link counts as present and is itself
  // unlinked, where stat would report ENOENT and leave it behind.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return {};
  // Any other answer (even a failure to ask) means there may be something to remove;
  // the removal then reports the real failure.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::OSError("remove", path, errno);
  // Also reached when the file vanished between the two calls, since ENOENT from unlink counts as
  // done.
  return {};
}

}  // namespace

util::Result<std::string> UserHomeFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return util::NewError("$HOME is not defined");
  return std::string(home);
}

// The pointer is never read; its type alone selects the overload. The keys must stay in step with
// those DecodeJSON reads, because a key missing here is skipped during scanning.
const util::JsonShape& JsonShapeOf(const SystemStartupRequest*) {
  static const util::JsonShape shape = util::JsonShape::Record(
      {{"enabled", util::JsonShape::Bool()}, {"args", util::JsonShape::String()}});
  return shape;
}

util::Error DecodeJSON(const util::JsonValue& value, SystemStartupRequest* out) {
  util::JsonObjectReader reader(value);
  reader.Read("enabled", &out->enabled);
  reader.Read("args", &out->args);
  return reader.error();
}

// With args "--hidden" the line reads "Exec=KUV --hidden %U". The text goes in as given, so
// WriteEntry runs CheckStartupArgs before calling this.
std::string AutostartEntry(std::string_view tagline, std::string_view args) {
  std::string entry;
  entry += "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=KUV\n";
  entry += "GenericName=KUV\n";
  entry += "Comment=";
  entry += tagline;
  entry += "\n";
  entry += "Exec=KUV ";
  entry += args;
  entry += " %U\n";
  entry += "Categories=GNOME;GTK;Utility;\n";
  entry += "StartupNotify=true\n";
  entry += "Icon=KUV\n";
  return entry;
}

util::Error CheckStartupArgs(std::string_view args) {
  for (const char c : args) {
    // Where plain char is signed, UTF-8 bytes from 0x80 up are negative and would compare below
    // 0x20, so "é" would be refused without the cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return util::NewError(
          "invalid startup arguments: line breaks and control characters are not allowed");
    }
  }
  return {};
}

// errors_ is built from the member session_, not from the parameter, which has been moved from by
// then. This relies on session_ being declared before errors_.
SystemService::SystemService(std::shared_ptr<analytics::IAnalyticsSession> session,
                             std::function<void()> close, SystemRouteOptions options)
    : session_(std::move(session)),
      close_(std::move(close)),
      options_(std::move(options)),
      errors_(session_, SystemArea()) {}

// The client gets `message` while analytics gets `reported`, so the two may differ, as they do
// when the home folder is not found.
void SystemService::Fail(http::Context& ctx, int status, const std::string& message,
                         const util::Error& reported) const {
  ReplyMessage(ctx, status, message);
  errors_.AnalyticsError(ctx, reported);
}

void SystemService::Report(const char* event, analytics::Properties properties) const {
  if (session_) session_->Event({event, std::move(properties)});
}

void SystemService::OnExit(http::Context& ctx) const {
  // Calling an empty std::function throws std::bad_function_call, so this case is answered with
  // 500 instead.
  if (!close_) {
    const util::Error err = util::NewError("no close operation");
    Fail(ctx, 500, err.Message(), err);
    return;
  }
  close_();
  ReplyDone(ctx);
}

void SystemService::OnVibrancyEnable(http::Context& ctx) const {
  if (util::Error err = sysutil::VibrancyEnable(options_.desktop)) {
    Fail(ctx, 500, err.Message(), err);
    return;
  }
  Report("control.web.system.vibrancy.enable", {});
  ReplyDone(ctx);
}

void SystemService::OnVibrancyDisable(http::Context& ctx) const {
  if (util::Error err = sysutil::VIbrancyDisable(options_.desktop)) {
    Fail(ctx, 500, err.Message(), err);
    return;
  }
  Report("control.web.system.vibrancy.disable", {});
  ReplyDone(ctx);
}

// Success sends no answer here; OnStartup does that after reporting the event. Directories already
// created stay if writing the file fails.
bool SystemService::WriteEntry(http::Context& ctx, const std::string& folder,
                               const std::string& file, const std::string& args) const {
  // Checked before anything is touched, so a refused request leaves the entry as it was.
  if (util::Error err = CheckStartupArgs(args)) {
    Fail(ctx, 400, "Invalid startup arguments: line breaks and control characters are not allowed",
         err);
    return false;
  }
  if (util::Error err = util::MakeDirectories(folder, kAutostartMode)) {
    Fail(ctx, 400, "Failed to create " + folder + " directory: " + err.Message(), err);
    return false;
  }
  if (util::Error err =
          util::WriteFile(file, AutostartEntry(options_.tagline, args), kAutostartMode)) {
    Fail(ctx, 400, "Failed to create " + file + ": " + err.Message(), err);
    return false;
  }
  return true;
}

// Removing an absent entry succeeds, so disabling twice gives the same answer both times.
bool SystemService::RemoveEntry(http::Context& ctx, const std::string& file) const {
  if (util::Error err = RemoveIfPresent(file)) {
    Fail(ctx, 400, err.Message(), err);
    return false;
  }
  return true;
}

void SystemService::OnStartup(http::Context& ctx) const {
  SystemStartupRequest request;
  if (util::Error err = UtilReadRequest(ctx, &request)) {
    errors_.AnalyticsError(ctx, err);
    return;
  }
  util::Result<std::string> home = options_.home_folder ? options_.home_folder() : UserHomeFolder();
  if (!home.ok()) {
    Fail(ctx, 400, "Failed to find home path: linux", home.error());
    return;
  }
  // A home of "/home/u" leads to "/home/u/.config/autostart/KUV.desktop".
  const std::string folder = util::JoinPath(*home, ".config", "autostart");
  const std::string file = util::JoinPath(folder, kAutostartFileName);
  const bool done =
      request.enabled ? WriteEntry(ctx, folder, file, request.args) : RemoveEntry(ctx, file);
  // The helper has already answered the failure, so nothing more may be written.
  if (!done) return;
  Report("control.web.system.startup", {{"enabled", request.enabled}, {"args", request.args}});
  ReplyDone(ctx);
}

void RegisterSystem(const http::RouteGroup& root,
                    std::shared_ptr<analytics::IAnalyticsSession> session,
                    std::function<void()> close, SystemRouteOptions options) {
  auto service =
      std::make_shared<SystemService>(std::move(session), std::move(close), std::move(options));
  const auto any = [&root, &service](const char* path,
                                     void (SystemService::*handler)(http::Context&) const) {
    // The stored handler outlives this function, so it copies the shared_ptr; the service then
    // lives as long as a route still holds it. The outer lambda may capture by reference because
    // it is used only below.
    root.Any(path, [service, handler](http::Context& ctx) { ((*service).*handler)(ctx); });
  };
  any("/v1/system/exit", &SystemService::OnExit);
  any("/v1/system/vibrancy-enable", &SystemService::OnVibrancyEnable);
  any("/v1/system/vibrancy-disable", &SystemService::OnVibrancyDisable);
  any("/v1/system/startup", &SystemService::OnStartup);
}

}  // namespace web
