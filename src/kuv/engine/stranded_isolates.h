// Isolates of extensions whose scripts were stopped but whose thread has not come back:
// a script stuck inside an engine builtin (a search or a sort over a huge array-like)
// never looks at a stop request. Nothing waits for such a thread: each isolate is
// disposed at the first round after its thread has returned, or left to the process's
// end, and one warning names the extension should its thread stay away for long.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "jsengine/fwd.h"
#include "kuv/engine/timer_rounds.h"
#include "util/logger.h"

namespace kuv {

class StrandedIsolates {
 public:
  // How long a disposal waits for the calls in flight before it leaves the isolate to
  // the rounds: a stopped script ordinarily returns within microseconds, one stopped at
  // its heap limit once the garbage it leaves is collected.
  static constexpr std::chrono::milliseconds kDisposePatience{50};
  // What the owner's end grants the isolates still stranded, all together, before it
  // leaves them to the process's end; well within the shutdown's deadline.
  static constexpr std::chrono::milliseconds kLastGrace{1000};
  // Rounds every `interval`; the warning once a thread stayed away for `warn_after`.
  StrandedIsolates(std::shared_ptr<util::Logger> logger, std::chrono::milliseconds interval,
                   std::chrono::milliseconds warn_after);
  // Isolates still stranded after kLastGrace are left to the process's end: disposing
  // them would wait for their threads.
  ~StrandedIsolates();
  StrandedIsolates(const StrandedIsolates&) = delete;
  StrandedIsolates& operator=(const StrandedIsolates&) = delete;

  // Stops and disposes the extension's isolate when its calls return within
  // kDisposePatience; otherwise keeps it (closed to new calls) for the rounds.
  void Dispose(const std::string& extension_id, const jsengine::IsolatePtr& isolate);
  // Whether an isolate of the extension still waits for its thread.
  bool Holds(std::string_view extension_id) const;
  // Whether any isolate does.
  bool empty() const;

 private:
  struct Entry {
    std::string extension_id;
    jsengine::IsolatePtr isolate;
    std::chrono::steady_clock::time_point since;
    bool warned = false;
  };
  struct Shared;

  const std::shared_ptr<Shared> shared_;
  const std::chrono::milliseconds interval_;
  // Made with the first stranded isolate. Guarded by shared_->mu.
  std::unique_ptr<TimerRounds> rounds_;
};

}  // namespace kuv
