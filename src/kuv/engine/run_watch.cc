#include "kuv/engine/run_watch.h"

#include <algorithm>

#include "jsengine/isolate.h"

namespace kuv {

std::chrono::milliseconds RunWatch::CheckInterval(std::chrono::milliseconds limit) {
  return std::max(limit / 10, std::chrono::milliseconds(1));
}

RunWatch::RunWatch(Watched watched, std::chrono::milliseconds limit, OnStopped on_stopped)
    : rounds_(
          [watched = std::move(watched), limit, on_stopped = std::move(on_stopped)] {
            for (const auto& [extension_id, isolate] : watched()) {
              if (!isolate || isolate->RunTimeLimitReached()) continue;
              // A heap that a single allocation took past its limit, seen at the
              // script's next check; its stop goes the heap limit's way.
              isolate->RequestHeapCheck();
              const jsengine::Isolate::Run run = isolate->CurrentRun();
              if (run.elapsed <= limit) continue;
              // The run measured may have ended since, and another begun: only the one
              // measured is stopped.
              if (isolate->StopRunStartedAt(run.stamp, limit)) on_stopped(extension_id, isolate);
            }
          },
          CheckInterval(limit), CheckInterval(limit)) {}

}  // namespace kuv
