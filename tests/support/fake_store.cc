/*
 * Registers the same routes under two base paths and answers them from state that tests fill
 * through the setters. Handlers run on the server's io threads while tests call the setters, so
 * both sides take mu_, and a change applies from the next request that gets the lock. Both bases
 * share one state; only the recorded request path tells them apart.
 */
#include "support/fake_store.h"

#include <stdexcept>

#include "util/json.h"

namespace testsupport {
namespace {

// The order matters: Settings() takes the first entry as production and the second as staging.
constexpr const char* kBases[] = {"/production", "/staging"};

// Throws when encoding fails; inside a handler the server turns that into a 500 carrying the text.
std::string Encode(const util::JsonValue& value) {
  util::Result<std::string> text = util::EncodeJSON(value);
  if (!text.ok()) throw std::runtime_error(text.error().Message());
  return *text;
}

Reply NotFound(const std::string& message) {
  return Reply::Json(404, Encode(util::JsonValue::Object{{"message", message}}));
}

}  // namespace

FakeStore::FakeStore() {
  // A std::string, so that + joins paths; the extensions handler captures a copy because it runs
  // after the loop variable is gone.
  for (const std::string base : kBases) {
    server_.Handle("GET", base + "/v1/launch/channel-list",
                   [this](const RecordedRequest& request) { return ChannelReply(request, true); });
    server_.Handle("GET", base + "/v1/launch/channel-default",
                   [this](const RecordedRequest& request) { return ChannelReply(request, false); });
    server_.Handle("GET", base + "/v1/extensions/*", [this, base](const RecordedRequest& request) {
      const std::string prefix = base + "/v1/extensions/";
      const std::string rest = request.path.substr(prefix.size());
      // For "/staging/v1/extensions/abc/updates", rest is "abc/updates", slash is 3 and the id is
      // "abc". With "abc/x/updates" the tail is "/x/updates", which gets a 404.
      const size_t slash = rest.find('/');
      if (slash == std::string::npos || rest.substr(slash) != "/updates") {
        return NotFound("not found");
      }
      const std::lock_guard lock(mu_);
      const auto found = updates_.find(rest.substr(0, slash));
      if (found == updates_.end()) return NotFound("extension not found");
      return Reply::Json(200, found->second);
    });
    server_.Handle("PUT", base + "/v1/analytics/batch", [this](const RecordedRequest& request) {
      const std::lock_guard lock(mu_);
      // Rejected bodies are not kept, so Batches() holds only uploads answered 200. Any other
      // status, even 202, counts as a rejection.
      if (batch_status_ != 200) return Reply::Json(batch_status_, R"({"message":"rejected"})");
      batches_.push_back(request.body);
      return Reply::Json(200, "{}");
    });
  }
}

sysutil::StoreSettings FakeStore::Settings() const {
  sysutil::StoreSettings settings;
  settings.production_url = url() + kBases[0];
  settings.staging_url = url() + kBases[1];
  settings.connect_timeout = std::chrono::milliseconds(2'000);
  settings.timeout = std::chrono::milliseconds(5'000);
  return settings;
}

// A request without a platform is looked up as "". The lock stays held while encoding because
// found points into lists_.
Reply FakeStore::ChannelReply(const RecordedRequest& request, bool list) {
  const std::string platform = request.QueryValue("platform").value_or("");
  const std::lock_guard lock(mu_);
  const auto found = lists_.find(platform);
  if (found == lists_.end()) return NotFound("platform not found");
  if (list) return Reply::Json(200, Encode(util::JsonValue::Object{{"list", found->second}}));
  // The [] lookup adds no entry here, since SetChannels fills both maps under one lock.
  return Reply::Json(200, Encode(util::JsonValue::Object{{"channel", defaults_[platform]}}));
}

void FakeStore::SetChannels(const std::string& platform, std::vector<std::string> list,
                            std::string default_channel) {
  const std::lock_guard lock(mu_);
  lists_[platform] = std::move(list);
  defaults_[platform] = std::move(default_channel);
}

void FakeStore::SetExtensionUpdates(const std::string& extension_id, std::string manifest_json) {
  const std::lock_guard lock(mu_);
  updates_[extension_id] = std::move(manifest_json);
}

void FakeStore::SetBatchStatus(int status) {
  const std::lock_guard lock(mu_);
  batch_status_ = status;
}

std::vector<std::string> FakeStore::Batches() const {
  const std::lock_guard lock(mu_);
  return batches_;
}

}  // namespace testsupport
