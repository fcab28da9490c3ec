/*
 * Answers questions about the installed package, switches its release channel and runs its
 * updates, by calling sysutil functions with one shared LaunchConfig. The plain questions are
 * constant LaunchQuery records, all served by OnQuery, so adding one takes a record and a line in
 * RegisterLaunch. The update routes share upd_cmd_ under upd_mu_: a successful start stores the
 * command, and until then status and restart answer 404. Handlers send failures through Fail,
 * which both answers the client and reports the error, and then return at once.
 */
#include "web/launch_routes.h"

#include <optional>
#include <utility>
#include <vector>

#include "sysutil/launch_agent.h"
#include "sysutil/store_api.h"
#include "web/reply.h"

namespace web {
namespace {

// Gives functions with different result types the one signature that LaunchQuery::ask requires. An
// error passes through unchanged; a value is moved into a JsonValue, so T must be a type JsonValue
// can be built from.
template <typename T>
util::Result<util::JsonValue> AsJson(util::Result<T> result) {
  if (!result.ok()) return result.error();
  return util::JsonValue(std::move(*result));
}

// The fields are positional: method, path, reply member, failure prefix, success event, function.
// The lambda must stay without captures, or it would no longer convert to the plain function
// pointer in `ask`. These records need static lifetime because the registered handlers refer to
// them.
const LaunchQuery kWebAPI = {
    "GET", "/v1/launch/web-api",
    "url", "Failed to get web api url: ",
    "",    [](const sysutil::LaunchConfig& c) { return AsJson(sysutil::GetWebAPI(c)); }};
const LaunchQuery kPlatform = {"GET",
                               "/v1/launch/platform",
                               "platform",
                               "Failed to get platform: ",
                               "",
                               [](const sysutil::LaunchConfig& c) { return AsJson(sysutil::GetLaunchPlatform(c)); }};
const LaunchQuery kChannelList = {"GET",
                                  "/v1/launch/channel-list",
                                  "list",
                                  "Failed to get channel list: ",
                                  "",
                                  [](const sysutil::LaunchConfig& c) { return AsJson(sysutil::GetLaunchChannelList(c)); }};
const LaunchQuery kChannelDefault = {
    "GET",
    "/v1/launch/channel-default",
    "channel",
    "Failed to get default channel: ",
    "",
    [](const sysutil::LaunchConfig& c) { return AsJson(sysutil::GetLaunchChannelDefault(c)); }};
// Shares the reply member "channel" with the default-channel query, so a client tells the two
// answers apart only by the path it asked.
const LaunchQuery kChannelCurrent = {
    "GET",
    "/v1/launch/channel-current",
    "channel",
    "Failed to get current channel: ",
    "",
    [](const sysutil::LaunchConfig& c) { return AsJson(sysutil::GetLaunchChannelCurrent(c)); }};
const LaunchQuery kChannelStaging = {
    "GET",
    "/v1/launch/channel-staging",
    "staging",
    "Failed to get staging mode: ",
    "",
    [](const sysutil::LaunchConfig& c) { return AsJson(sysutil::GetLaunchChannelStaging(c)); }};
const LaunchQuery kVersionCurrent = {
    "GET",
    "/v1/launch/version-current",
    "version",
    "Failed to get current version: ",
    "",
    [](const sysutil::LaunchConfig& c) { return AsJson(sysutil::GetLaunchVersionCurrent(c)); }};
// Unlike the queries above, this one names a success event, so OnQuery also reports the version it
// answers with.
const LaunchQuery kVersionLatest = {
    "GET",
    "/v1/launch/version-latest",
    "version",
    "Failed to get latest version: ",
    "control.web.launch.version.latest",
    [](const sysutil::LaunchConfig& c) { return AsJson(sysutil::GetLaunchVersionLatest(c)); }};
// Makes the same call as OnUpdateStart does when no version is given. It refreshes the package
// cache, and it is the one query registered as a PUT.
const LaunchQuery kVersionCheck = {
    "PUT",
    "/v1/launch/version-check",
    "version",
    "Failed to check for updates: ",
    "control.web.launch.version.check",
    [](const sysutil::LaunchConfig& c) { return AsJson(sysutil::GetLaunchVersionCheck(c)); }};

// A query value that is absent or empty counts as not given.
std::optional<std::string> NonEmptyQuery(const http::Context& ctx, const char* key) {
  std::optional<std::string> value = ctx.Query(key);
  // With "?version=" the value is present but empty, so it becomes nullopt and OnUpdateStart looks
  // up the latest version, just as if the key were absent.
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

// errors_ is built from the member session_, not from the parameter, which has been moved from by
// then. This relies on session_ being declared before errors_ in the class.
LaunchService::LaunchService(std::shared_ptr<analytics::IAnalyticsSession> session,
                             std::shared_ptr<const sysutil::LaunchConfig> system)
    : session_(std::move(session)), system_(std::move(system)), errors_(session_, LaunchArea()) {}

void LaunchService::Fail(http::Context& ctx, int status, const std::string& message,
                         const util::Error& reported) const {
  ReplyMessage(ctx, status, message);
  errors_.AnalyticsError(ctx, reported);
}

void LaunchService::Report(const char* event, analytics::Properties properties) const {
  // Without a session the event is dropped, so callers need not check for one.
  if (session_) session_->Event({event, std::move(properties)});
}

void LaunchService::OnQuery(http::Context& ctx, const LaunchQuery& query) const {
  util::Result<util::JsonValue> value = query.ask(*system_);
  if (!value.ok()) {
    // The client gets the prefix and the error text, such as "Failed to get platform: timeout",
    // while the reported error stays without the prefix.
    Fail(ctx, 500, query.failure_prefix + value.error().Message(), value.error());
    return;
  }
  // An empty string means no event, so success_event must never be null. The value is copied into
  // the event here and moved into the reply below; reversing the two would report a moved-from
  // value.
  if (*query.success_event != '\0') Report(query.success_event, {{query.member, *value}});
  util::JsonValue reply = util::JsonValue::EmptyObject();
  reply.Set(query.member, std::move(*value));
  ReplyJSON(ctx, 200, reply);
}

void LaunchService::OnChannelSwitch(http::Context& ctx) const {
  // A missing and an empty channel are both answered with 400 before the system is touched.
  const std::optional<std::string> channel = NonEmptyQuery(ctx, "channel");
  if (!channel) {
    Fail(ctx, 400, "Missing channel parameter", util::NewError("missing channel parameter"));
    return;
  }
  if (util::Error err = sysutil::SwitchLaunchChannel(*system_, *channel)) {
    Fail(ctx, 500, "Failed to switch channel: " + err.Message(), err);
    return;
  }
  Report("control.web.launch.channel.switch", {{"channel", *channel}});
  ReplyDone(ctx);
}

void LaunchService::OnUpdateStart(http::Context& ctx) {
  std::optional<std::string> version = NonEmptyQuery(ctx, "version");
  // Asking for the latest version refreshes the package cache, which takes a while: it
  // runs before the lock, so status queries are not held up by it.
  if (!version) {
    util::Result<std::string> latest = sysutil::GetLaunchVersionCheck(*system_);
    if (!latest.ok()) {
      Fail(ctx, 500, "Failed to check for updates: " + latest.error().Message(), latest.error());
      return;
    }
    // From here on `version` holds a value on every path, which both later uses of *version depend
    // on.
    version = std::move(*latest);
  }

  // Held to the end of the function, so the check, the start and the storing of the command are
  // one step. Two requests may look up the latest version at the same time, but the second to
  // arrive here finds the command stored by the first and gets a 400 unless that update is done.
  const std::lock_guard lock(upd_mu_);
  if (upd_cmd_) {
    // A status that cannot be read does not block a new start: the agent may be gone
    // for good, and refusing would leave no way to update.
    util::Result<sysutil::UpdateStatus> status = upd_cmd_->GetLaunchUpdateStatus();
    if (status.ok() && !status->done) {
      Fail(ctx, 400, "Another update is already running",
           util::NewError("another update is already running"));
      return;
    }
  }
  util::Result<std::shared_ptr<sysutil::UpdateCommand>> command =
      sysutil::LaunchUpdateStart(*system_, *version);
  // A failed start leaves upd_cmd_ as it was, so status requests go on describing the earlier
  // update, if there was one.
  if (!command.ok()) {
    Fail(ctx, 500, "Failed to start update: " + command.error().Message(), command.error());
    return;
  }
  upd_cmd_ = std::move(*command);
  Report("control.web.launch.update.start", {{"version", *version}});
  ReplyDone(ctx);
}

void LaunchService::OnUpdateStatus(http::Context& ctx) {
  const std::lock_guard lock(upd_mu_);
  if (!upd_cmd_) {
    Fail(ctx, 404, "Update not running", util::NewError("update not running"));
    return;
  }
  // The command is asked anew on each request; no progress is cached here. It also stays stored
  // after the update finishes, so a client can still read the final state.
  util::Result<sysutil::UpdateStatus> status = upd_cmd_->GetLaunchUpdateStatus();
  if (!status.ok()) {
    Fail(ctx, 500, "Failed to get update status: " + status.error().Message(), status.error());
    return;
  }
  ReplyJSON(ctx, 200,
            util::JsonValue::Object{{"version", status->version},
                                    {"current", status->current},
                                    {"total", status->total},
                                    {"log", status->log},
                                    {"done", status->done}});
}

void LaunchService::OnUpdateRestart(http::Context& ctx) {
  const std::lock_guard lock(upd_mu_);
  if (!upd_cmd_) {
    Fail(ctx, 404, "Update not running", util::NewError("update not running"));
    return;
  }
  if (util::Error err = upd_cmd_->LaunchUpdateRestart()) {
    Fail(ctx, 500, "Failed to restart: " + err.Message(), err);
    return;
  }
  // upd_cmd_ is not cleared by a restart, so later status requests still go to the same command.
  Report("control.web.launch.update.restart", {});
  ReplyDone(ctx);
}

void RegisterLaunch(const http::RouteGroup& root,
                    std::shared_ptr<const sysutil::LaunchConfig> system,
                    std::shared_ptr<analytics::IAnalyticsSession> session) {
  // The handlers dereference system_ without a check, so a null configuration is replaced by a
  // default one.
  if (!system) system = std::make_shared<const sysutil::LaunchConfig>();
  // Not const, unlike the extension service, because the update handlers lock the mutex and
  // replace upd_cmd_.
  auto service = std::make_shared<LaunchService>(std::move(session), std::move(system));
  // The outer lambda runs only inside this function, so it may capture by reference. The handler
  // it registers outlives the call: it copies the shared pointer, which keeps the service alive,
  // but keeps only a reference to the query, so passing a temporary LaunchQuery would leave it
  // dangling.
  const auto query = [&root, &service](const LaunchQuery& q) {
    root.Handle(q.method, q.path, [service, &q](http::Context& ctx) { service->OnQuery(ctx, q); });
  };
  query(kWebAPI);
  query(kPlatform);
  query(kChannelList);
  query(kChannelDefault);
  query(kChannelCurrent);
  query(kChannelStaging);
  root.PUT("/v1/launch/channel-switch",
           [service](http::Context& ctx) { service->OnChannelSwitch(ctx); });
  query(kVersionCurrent);
  query(kVersionLatest);
  query(kVersionCheck);
  root.PUT("/v1/launch/update-start",
           [service](http::Context& ctx) { service->OnUpdateStart(ctx); });
  root.GET("/v1/launch/update-status",
           [service](http::Context& ctx) { service->OnUpdateStatus(ctx); });
  root.PUT("/v1/launch/update-restart",
           [service](http::Context& ctx) { service->OnUpdateRestart(ctx); });
}

}  // namespace web
