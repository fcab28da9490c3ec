// Sending one batch to the store's web API.
#pragma once

#include <chrono>
#include <stop_token>

#include "analytics/wire_records.h"
#include "sysutil/launch_config.h"
#include "util/error.h"

namespace analytics {

inline constexpr char kBatchPath[] = "/v1/analytics/batch";

// The store's web API base address, as the local agent names it; asked within the time
// limits of `config` and by `deadline` at the latest. Failure: "failed to get web api
// url: ...".
util::Result<std::string> BatchWebAddress(const sysutil::LaunchConfig& config,
                                          std::chrono::steady_clock::time_point deadline);

// PUTs the batch to `base` + "/v1/analytics/batch", bounded by the store's time limits
// of `config` and ending by `deadline` at the latest, or at once when `stop` is
// triggered. Only status 200 is success: "request returned status 500: 500 Internal
// Server Error". Other failures: "failed to marshal analytics batch: ...", "failed to
// perform request: ...".
util::Error BatchPutToWeb(const sysutil::LaunchConfig& config, const std::string& base,
                          const RequestBatch& batch, std::chrono::steady_clock::time_point deadline,
                          std::stop_token stop = {});

// Both: the address, then the request.
util::Error BatchUploadToWeb(const sysutil::LaunchConfig& config, const RequestBatch& batch,
                             std::chrono::steady_clock::time_point deadline,
                             std::stop_token stop = {});

}  // namespace analytics
