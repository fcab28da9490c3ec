#include "sysutil/store_api.h"

#include "sysutil/launch_agent.h"
#include "sysutil/web_request.h"
#include "util/json.h"

namespace sysutil {
namespace {

RequestLimits StoreLimits(const LaunchConfig& config) {
  return RequestLimits{config.store.connect_timeout, config.store.timeout};
}

// Asks the store's launch API at `path` for this machine's package platform and reads
// `key` of its answer. Only the store's own failure is wrapped in `failure`; not knowing
// where the store is or which platform to ask for keeps its own text.
template <typename T>
util::Result<T> LaunchQuery(const LaunchConfig& config, std::string_view path, std::string_view key,
                            std::string failure) {
  util::Result<std::string> base = GetWebAPI(config);
  if (!base.ok()) return util::Wrap(base.error(), "failed to get web api url");
  util::Result<std::string> platform = GetLaunchPlatform(config);
  if (!platform.ok()) return util::Wrap(platform.error(), "failed to get launch platform");
  T value{};
  util::Error err = WebRequestParse(
      "GET", *base + std::string(path), {{"platform", *platform}}, nullptr,
      [&](const util::JsonValue& reply) {
        util::JsonObjectReader reader(reply);
        reader.Read(key, &value);
        return reader.error();
      },
      StoreLimits(config));
  if (err) return util::Wrap(err, std::move(failure));
  return value;
}

}  // namespace

util::Result<std::string> GetWebAPI(const LaunchConfig& config) {
  util::Result<bool> staging = GetLaunchChannelStaging(config);
  if (!staging.ok()) return util::Wrap(staging.error(), "failed to get staging mode");
  return config.development || *staging ? config.store.staging_url : config.store.production_url;
}

util::Result<std::vector<std::string>> LaunchWebChannelList(const LaunchConfig& config) {
  return LaunchQuery<std::vector<std::string>>(config, "/v1/launch/channel-list", "list",
                                               "failed to get channel list");
}

util::Result<std::string> LaunchWebChannelDefault(const LaunchConfig& config) {
  return LaunchQuery<std::string>(config, "/v1/launch/channel-default", "channel",
                                  "failed to get default channel");
}

util::Result<std::vector<std::string>> GetLaunchChannelList(const LaunchConfig& config) {
  return LaunchWebChannelList(config);
}

util::Result<std::string> GetLaunchChannelDefault(const LaunchConfig& config) {
  return LaunchWebChannelDefault(config);
}

}  // namespace sysutil
