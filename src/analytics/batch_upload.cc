/*
 * Sends one batch to the store in two steps under one deadline: ask for the store's base address,
 * then PUT the encoded batch below it. Each step works out the time left for itself, so a slow
 * address lookup shortens the request that follows. The steps can also be called apart, which lets
 * a caller get the address before it has built a batch. Nothing is retried or kept between calls;
 * a failure goes back to the caller as an error.
 */
#include "analytics/batch_upload.h"

#include <algorithm>

#include "sysutil/store_api.h"
#include "util/http_client.h"

namespace analytics {
namespace {

// A request that would have no time left still gets this much, so that it fails as a
// time-out of its own rather than never being tried.
constexpr std::chrono::milliseconds kMinimumTime{1};

// The store's limit (zero: none) cut to the time left before the deadline.
std::chrono::milliseconds Bound(std::chrono::milliseconds limit, std::chrono::milliseconds left) {
  // With 1200 ms left, a limit of 5000 gives 1200, a limit of 300 stays 300, and a limit of 0
  // gives 1200.
  const std::chrono::milliseconds bounded = limit.count() > 0 ? std::min(limit, left) : left;
  return std::max(bounded, kMinimumTime);
}

std::chrono::milliseconds TimeLeft(std::chrono::steady_clock::time_point deadline) {
  // Negative once the deadline has passed; Bound then raises it to 1 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
}

}  // namespace

util::Result<std::string> BatchWebAddress(const sysutil::LaunchConfig& config,
                                          std::chrono::steady_clock::time_point deadline) {
  const std::chrono::milliseconds left = TimeLeft(deadline);
  // The caller's configuration is const, so the shortened limits go into a copy used for this one
  // lookup.
  sysutil::LaunchConfig bounded = config;
  bounded.agent.connect_timeout = Bound(config.agent.connect_timeout, left);
  bounded.agent.timeout = Bound(config.agent.timeout, left);
  util::Result<std::string> base = sysutil::GetWebAPI(bounded);
  if (!base.ok()) return util::Wrap(base.error(), "failed to get web api url");
  return base;
}

util::Error BatchPutToWeb(const sysutil::LaunchConfig& config, const std::string& base,
                          const RequestBatch& batch, std::chrono::steady_clock::time_point deadline,
                          std::stop_token stop) {
  util::Result<std::string> body = EncodeBatch(batch);
  if (!body.ok()) return util::Wrap(body.error(), "failed to marshal analytics batch");

  if (stop.stop_requested()) return util::Wrap(util::ErrCanceled(), "failed to perform request");
  // Measured after encoding, so the time spent on a large batch already counts against the
  // request.
  const auto left = TimeLeft(deadline);
  util::HttpRequest request;
  request.method = "PUT";
  request.url = base + kBatchPath;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(*body);
  request.connect_timeout = Bound(config.store.connect_timeout, left);
  request.timeout = Bound(config.store.timeout, left);

  // The store's answer carries nothing we use: stop at its status line and headers.
  const util::HttpHeadersCheck stop_at_headers = [](int, const util::HttpHeaders&) {
    return false;
  };
  const util::HttpBodySink ignore_body = [](std::string_view) { return false; };
  util::Result<util::HttpResponse> response =
      util::DoHttpRequest(request, stop_at_headers, ignore_body, stop);
  if (!response.ok()) return util::Wrap(response.error(), "failed to perform request");
  if (response->status != 200) {
    return util::Errorf("request returned status {}: {}", response->status,
                        util::StatusText(response->status));
  }
  return {};
}

util::Error BatchUploadToWeb(const sysutil::LaunchConfig& config, const RequestBatch& batch,
                             std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  // `stop` is first looked at in BatchPutToWeb, so a stop during the lookup takes effect once the
  // lookup returns.
  util::Result<std::string> base = BatchWebAddress(config, deadline);
  if (!base.ok()) return base.error();
  return BatchPutToWeb(config, *base, batch, deadline, std::move(stop));
}

}  // namespace analytics
