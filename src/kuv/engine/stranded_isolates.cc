#include "kuv/engine/stranded_isolates.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "jsengine/isolate.h"

namespace kuv {

namespace {

// The isolates left behind by owners gone before their threads came back, kept until the
// process ends: their disposal would wait for those threads.
void LeaveToProcessEnd(std::vector<jsengine::IsolatePtr> isolates) {
  // Leaf lock, taken alone: the isolates it keeps are never released.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  static std::mutex* const left_mu = new std::mutex;
  static auto* const left = new std::vector<jsengine::IsolatePtr>;
  const std::lock_guard lock(*left_mu);
  for (jsengine::IsolatePtr& isolate : isolates) left->push_back(std::move(isolate));
}

}  // namespace

struct StrandedIsolates::Shared {
  Shared(std::shared_ptr<util::Logger> logger, std::chrono::milliseconds warn_after)
      : logger(std::move(logger)), warn_after(warn_after) {}

  const std::shared_ptr<util::Logger> logger;
  const std::chrono::milliseconds warn_after;
  // Leaf lock: nothing is taken under it, and no isolate is disposed while it is held.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  mutable std::mutex mu;
  std::vector<Entry> entries;
};

StrandedIsolates::StrandedIsolates(std::shared_ptr<util::Logger> logger,
                                   std::chrono::milliseconds interval,
                                   std::chrono::milliseconds warn_after)
    : shared_(std::make_shared<Shared>(std::move(logger), warn_after)), interval_(interval) {}

StrandedIsolates::~StrandedIsolates() {
  std::unique_ptr<TimerRounds> rounds;
  {
    const std::lock_guard lock(shared_->mu);
    rounds = std::move(rounds_);
  }
  // Waits for a round under way, which takes the lock.
  rounds.reset();
  std::vector<jsengine::IsolatePtr> stranded;
  {
    const std::lock_guard lock(shared_->mu);
    for (Entry& entry : shared_->entries) stranded.push_back(std::move(entry.isolate));
    shared_->entries.clear();
  }
  // A script stopped at its heap limit may still be unwinding, collecting garbage as it
  // goes, and would run on while the process ends the engine under it: each gets what
  // is left of one grace to return. Only a thread stuck in a builtin stays away past it.
  const auto deadline = std::chrono::steady_clock::now() + kLastGrace;
  std::vector<jsengine::IsolatePtr> left;
  for (jsengine::IsolatePtr& isolate : stranded) {
    const auto patience = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds(0));
    if (!isolate->DisposeIfFree(patience)) left.push_back(std::move(isolate));
  }
  LeaveToProcessEnd(std::move(left));
}

void StrandedIsolates::Dispose(const std::string& extension_id,
                               const jsengine::IsolatePtr& isolate) {
  if (!isolate || isolate->DisposeIfFree(kDisposePatience)) return;
  const std::lock_guard lock(shared_->mu);
  shared_->entries.push_back(Entry{.extension_id = extension_id,
                                   .isolate = isolate,
                                   .since = std::chrono::steady_clock::now(),
                                   .warned = false});
  if (rounds_) return;
  // The rounds hold what they share weakly: they may run once more as the owner goes.
  rounds_ = std::make_unique<TimerRounds>(
      [weak = std::weak_ptr<Shared>(shared_)] {
        const std::shared_ptr<Shared> shared = weak.lock();
        if (!shared) return;
        std::vector<Entry> entries;
        {
          const std::lock_guard lock(shared->mu);
          entries = shared->entries;
        }
        const auto now = std::chrono::steady_clock::now();
        std::vector<jsengine::IsolatePtr> disposed;
        std::vector<std::string> to_warn;
        for (const Entry& entry : entries) {
          // No wait: a thread that is still away is looked at again next round.
          if (entry.isolate->DisposeIfFree(std::chrono::milliseconds(0))) {
            disposed.push_back(entry.isolate);
          } else if (!entry.warned && now - entry.since >= shared->warn_after) {
            to_warn.push_back(entry.extension_id);
          }
        }
        {
          const std::lock_guard lock(shared->mu);
          std::erase_if(shared->entries, [&](Entry& entry) {
            if (std::find(to_warn.begin(), to_warn.end(), entry.extension_id) != to_warn.end()) {
              entry.warned = true;
            }
            return std::find(disposed.begin(), disposed.end(), entry.isolate) != disposed.end();
          });
        }
        if (!shared->logger) return;
        for (const std::string& id : to_warn) {
          shared->logger->Warning(fmt::format(
              "extension {}: a stopped script has not returned after {} ms (stuck inside an "
              "engine builtin); its thread keeps one processor core busy until the process "
              "restarts",
              id, shared->warn_after.count()));
        }
      },
      interval_, interval_);
}

bool StrandedIsolates::Holds(std::string_view extension_id) const {
  const std::lock_guard lock(shared_->mu);
  return std::any_of(shared_->entries.begin(), shared_->entries.end(),
                     [&](const Entry& entry) { return entry.extension_id == extension_id; });
}

bool StrandedIsolates::empty() const {
  const std::lock_guard lock(shared_->mu);
  return shared_->entries.empty();
}

}  // namespace kuv
