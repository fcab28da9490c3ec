// The process's analytics service: it encodes records as they are queued, keeps the
// active sessions, and reports every 30 seconds, when the queue passes 1 MiB, on Flush
// and on Close. A report adds a heartbeat for each active session and a running-totals
// record, sends batches left over from failed reports, then sends the queue to the
// store's web API, keeping it as a file in the service's folder when that fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "analytics/analytics.h"
#include "sysutil/launch_config.h"
#include "util/logger.h"

namespace analytics {

inline constexpr std::chrono::milliseconds kReportInterval{30'000};
// A queue of more encoded bytes than this is reported without waiting for the tick.
inline constexpr std::size_t kEarlyReportBytes = 1'048'576;
// What the batches saved while the store cannot be reached may add up to: as much as
// one pass over them sends.
inline constexpr std::uint64_t kMaxSavedBatchBytes = 16'777'216;

struct ServiceOptions {
  std::chrono::milliseconds report_interval = kReportInterval;
  // Wall clock for record times and batch file names; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Bounds the pass over saved batches, and separately the upload of a report's own
  // batch, on top of the store's request limits from the launch configuration. The
  // service's lock is never held meanwhile, so queueing goes on whatever the store does.
  std::chrono::milliseconds upload_time_limit{60'000};
  // Close ends within this, whatever the store does: a report under way is cut short,
  // and the last report (saved batches included) gets what is left. What it could not
  // send stays in the folder as a batch for a later run.
  std::chrono::milliseconds close_time_limit{2'000};
  // Saved batches stay within this many bytes while the store cannot be reached; the
  // oldest make room for a new one.
  std::uint64_t max_saved_batch_bytes = kMaxSavedBatchBytes;
};

// Makes the service on `directory` ("config.json" and saved batches) and starts its
// periodic report. Never fails: problems are logged through `logger`. The store's web
// API is found through `system` (sysutil::GetWebAPI).
std::shared_ptr<IAnalytics> NewService(std::shared_ptr<util::Logger> logger,
                                       sysutil::LaunchConfig system, std::string directory,
                                       ServiceOptions options = {});

}  // namespace analytics
