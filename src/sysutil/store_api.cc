#include "sysutil/store_api.h"

#include "sysutil/launch_agent.h"
#include "sysutil/web_request.h"
#include "util/json.h"

namespace sysutil {
namespace {

// The base address and the platform every launch query of the store needs.
struct LaunchQuery {
  std::string url;
  std::string platform;
};

util::Result<LaunchQuery> PrepareLaunchQuery(const LaunchConfig& config, std::string_view path) {
  util::Result<std::string> base = GetWebAPI(config);
  if (!base.ok()) return util::Wrap(base.error(), "failed to get web api url");
  util::Result<std::string> platform = GetLaunchPlatform(config);
  if (!platform.ok()) return util::Wrap(platform.error(), "failed to get launch platform");
  return LaunchQuery{*base + std::string(path), std::move(*platform)};
}

RequestLimits StoreLimits(const LaunchConfig& config) {
  return RequestLimits{config.store.connect_timeout, config.store.timeout};
}

}  // namespace

util::Result<std::string> GetWebAPI(const LaunchConfig& config) {
  util::Result<bool> staging = GetLaunchChannelStaging(config);
  if (!staging.ok()) return util::Wrap(staging.error(), "failed to get staging mode");
  return config.development || *staging ? config.store.staging_url : config.store.production_url;
}

util::Result<std::vector<std::string>> LaunchWebChannelList(const LaunchConfig& config) {
  util::Result<LaunchQuery> query = PrepareLaunchQuery(config, "/v1/launch/channel-list");
  if (!query.ok()) return query.error();
  std::vector<std::string> list;
  util::Error err = WebRequestParse(
      "GET", query->url, {{"platform", query->platform}}, nullptr,
      [&](const util::JsonValue& value) {
        util::JsonObjectReader reader(value);
        reader.Read("list", &list);
        return reader.error();
      },
      StoreLimits(config));
  if (err) return util::Wrap(err, "failed to get channel list");
  return list;
}

util::Result<std::string> LaunchWebChannelDefault(const LaunchConfig& config) {
  util::Result<LaunchQuery> query = PrepareLaunchQuery(config, "/v1/launch/channel-default");
  if (!query.ok()) return query.error();
  std::string channel;
  util::Error err = WebRequestParse(
      "GET", query->url, {{"platform", query->platform}}, nullptr,
      [&](const util::JsonValue& value) {
        util::JsonObjectReader reader(value);
        reader.Read("channel", &channel);
        return reader.error();
      },
      StoreLimits(config));
  if (err) return util::Wrap(err, "failed to get default channel");
  return channel;
}

util::Result<std::vector<std::string>> GetLaunchChannelList(const LaunchConfig& config) {
  return LaunchWebChannelList(config);
}

util::Result<std::string> GetLaunchChannelDefault(const LaunchConfig& config) {
  return LaunchWebChannelDefault(config);
}

}  // namespace sysutil
