/*
 * Binds a caller-supplied isolate lookup to repeating timer rounds, each requesting termination of
 * whatever scripts run then.
 */
#include "kuv/engine/execution_stopper.h"

#include <utility>

#include "jsengine/isolate.h"

namespace kuv {

ExecutionStopper::ExecutionStopper(Isolates isolates, std::chrono::milliseconds first,
                                   std::chrono::milliseconds interval)
    : rounds_(
          [isolates = std::move(isolates)] {
            // The returned vector holds its isolates until the loop ends; null entries are
            // skipped.
            for (const jsengine::IsolatePtr& isolate : isolates()) {
              if (isolate) isolate->TerminateExecution();
            }
          },
          first, interval) {}

}  // namespace kuv
