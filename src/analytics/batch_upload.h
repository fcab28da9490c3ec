// Sending one batch to the store's web API.
#pragma once

#include <chrono>
#include <stop_token>

#include "analytics/wire_records.h"
#include "sysutil/launch_config.h"
#include "util/error.h"

namespace analytics {

inline constexpr char kBatchPath[] = "/v1/analytics/batch";

// PUTs the batch to the store's web API base address + "/v1/analytics/batch". The
// request (and the local agent's answer on which store to use) is bounded by the time
// limits of `config` and ends by `deadline` at the latest, or at once when `stop` is
// triggered. Only status 200 is success: "request returned status 500: 500 Internal
// Server Error". Other failures: "failed to get web api url: ...", "failed to marshal
// analytics batch: ...", "failed to perform request: ...".
util::Error BatchUploadToWeb(const sysutil::LaunchConfig& config, const RequestBatch& batch,
                             std::chrono::steady_clock::time_point deadline,
                             std::stop_token stop = {});

}  // namespace analytics
