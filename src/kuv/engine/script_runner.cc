#include "kuv/engine/script_runner.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

#include "jsengine/isolate.h"
#include "kuv/engine/engine_mutex.h"

namespace kuv {

// One runner thread's hand-over: the run it is given, and its end. Shared by the thread
// and whoever waits, so that a thread left behind keeps what it uses.
struct ScriptRunner::Worker {
  // Leaf lock: guards the fields below; the run itself goes on with it let go.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu;
  std::condition_variable given;
  std::condition_variable ended;
  std::function<void()> work;
  // The thread that waits for the run (the engine lock's holder).
  std::thread::id holder;
  bool has_work = false;
  bool done = false;
  // Set when the thread is to end: by the runner's end, or once its run is left behind.
  bool quit = false;

  void Loop() {
    for (;;) {
      std::function<void()> run;
      std::thread::id for_thread;
      {
        std::unique_lock lock(mu);
        given.wait(lock, [this] { return has_work || quit; });
        if (!has_work) return;
        has_work = false;
        run = std::move(work);
        for_thread = holder;
      }
      {
        const EngineMutex::ActingFor acting(for_thread);
        run();
        // What the run held goes here, before its end is told, so that the holder finds
        // nothing of it still in use.
        run = nullptr;
      }
      {
        const std::lock_guard lock(mu);
        done = true;
      }
      ended.notify_all();
    }
  }
};

struct ScriptRunner::Idle {
  std::shared_ptr<Worker> worker;
  std::thread thread;
};

ScriptRunner::ScriptRunner(std::chrono::milliseconds run_limit,
                           std::chrono::milliseconds stopped_grace,
                           std::chrono::milliseconds end_grace)
    : run_limit_(run_limit), stopped_grace_(stopped_grace), end_grace_(end_grace) {}

void ScriptRunner::EndFrom(std::chrono::steady_clock::time_point stop_at) {
  end_stop_at_.store(stop_at);
}

ScriptRunner::~ScriptRunner() {
  std::vector<Idle> idle;
  {
    const std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
  for (Idle& entry : idle) {
    {
      const std::lock_guard lock(entry.worker->mu);
      entry.worker->quit = true;
    }
    entry.worker->given.notify_all();
    // A thread never ends itself by joining itself.
    if (entry.thread.get_id() == std::this_thread::get_id()) {
      entry.thread.detach();
    } else {
      entry.thread.join();
    }
  }
}

ScriptRunner::Idle ScriptRunner::Take() {
  {
    const std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Idle entry = std::move(idle_.back());
      idle_.pop_back();
      return entry;
    }
  }
  // An ordinary thread, with the default stack that deep script recursion needs.
  auto worker = std::make_shared<Worker>();
  std::thread thread([worker] { worker->Loop(); });
  return Idle{.worker = std::move(worker), .thread = std::move(thread)};
}

bool ScriptRunner::Run(const jsengine::IsolatePtr& isolate, std::function<void()> work) {
  Idle entry = Take();
  Worker& worker = *entry.worker;
  {
    const std::lock_guard lock(worker.mu);
    worker.work = std::move(work);
    worker.holder = std::this_thread::get_id();
    worker.has_work = true;
    worker.done = false;
  }
  worker.given.notify_all();
  if (AwaitRun(worker, isolate.get())) {
    const std::lock_guard lock(mu_);
    idle_.push_back(std::move(entry));
    return true;
  }
  // Left behind: the thread ends once its run returns, holding what it uses (also when
  // the run has returned just now, and the thread waits for the next one).
  {
    const std::lock_guard lock(worker.mu);
    worker.quit = true;
  }
  worker.given.notify_all();
  entry.thread.detach();
  return false;
}

bool ScriptRunner::AwaitRun(Worker& worker, jsengine::Isolate* isolate) const {
  // Often enough that the grace is kept to within a step, and an ordinary run's end
  // wakes the wait at once.
  const auto step =
      std::clamp(run_limit_ / 10, std::chrono::milliseconds(1), std::chrono::milliseconds(100));
  std::optional<std::chrono::steady_clock::time_point> stopped_since;
  std::unique_lock lock(worker.mu);
  if (isolate == nullptr) {
    worker.ended.wait(lock, [&] { return worker.done; });
    return true;
  }
  const auto awaited_since = std::chrono::steady_clock::now();
  for (;;) {
    if (worker.ended.wait_for(lock, step, [&] { return worker.done; })) return true;
    const auto now = std::chrono::steady_clock::now();
    // At the engine's end the run was stopped at `stop_at` (or, begun later, soon after
    // its start): it gets the end's grace from then.
    const auto stop_at = end_stop_at_.load();
    const bool ending = now >= stop_at;
    if (isolate->RunTimeLimitReached() || isolate->HeapLimitReached() || isolate->Disposed()) {
      if (!stopped_since) stopped_since = now;
      const auto grace = ending ? std::min(stopped_grace_, end_grace_) : stopped_grace_;
      if (now - *stopped_since >= grace) return false;
      continue;
    }
    if (ending && now - std::max(stop_at, awaited_since) >= end_grace_) {
      // Stopped for good, as at the run limit, so that its extension ends disabled with
      // that error and is saved so; the run measured may be another thread's (a timer
      // callback this one waits behind). While none runs, what holds the work up is no
      // script, and nothing is stopped.
      isolate->StopRunStartedAt(isolate->CurrentRun().stamp, run_limit_);
      return false;
    }
    // The run watch stops a run at the limit and a tenth; this only covers a watch that
    // is not there (the engine's end) or far behind.
    const jsengine::Isolate::Run run = isolate->CurrentRun();
    if (run.elapsed > run_limit_ + stopped_grace_) isolate->StopRunStartedAt(run.stamp, run_limit_);
  }
}

}  // namespace kuv
