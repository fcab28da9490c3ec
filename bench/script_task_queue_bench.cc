// What a script's task queue costs per task, as a script's calls post them: bursts of
// tiny tasks posted while the queue drains, with the stop check every script's queue has
// (ExtensionScript reads its isolate's stop flags), beside the same tasks posted straight
// to the worker pool with no order kept ("ns_per_task", "bare_ns_per_task", "ratio").
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "kuv/script/script_task_queue.h"
#include "rounds.h"
#include "util/worker_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr int kTasksPerRound = 20'000;

double NanosPerTask(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kTasksPerRound;
}

void BM_QueuedTasksAgainstBarePoolPosts(benchmark::State& state) {
  util::WorkerPool pool(2, 8);
  // What ExtensionScript's check reads: a flag of its own and three of its isolate.
  std::atomic<bool> gone{false}, disposed{false}, heap{false}, run{false};
  std::vector<double> queued_ns, bare_ns;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto queue = kuv::ScriptTaskQueue::New(pool);
      queue->DropWhenStopped(
          [&] { return gone.load() || disposed.load() || heap.load() || run.load(); },
          [](std::size_t) {});
      std::atomic<int> ran{0};
      std::promise<void> done;
      auto start = Clock::now();
      for (int i = 0; i < kTasksPerRound; ++i) {
        queue->Post([&] {
          if (ran.fetch_add(1) + 1 == kTasksPerRound) done.set_value();
        });
      }
      done.get_future().wait();
      queued_ns.push_back(NanosPerTask(start));

      std::atomic<int> bare_ran{0};
      std::promise<void> bare_done;
      start = Clock::now();
      for (int i = 0; i < kTasksPerRound; ++i) {
        pool.Post([&] {
          if (bare_ran.fetch_add(1) + 1 == kTasksPerRound) bare_done.set_value();
        });
      }
      bare_done.get_future().wait();
      bare_ns.push_back(NanosPerTask(start));
    }
  }
  benchutil::ReportRounds(state, "ns_per_task", queued_ns);
  benchutil::ReportRounds(state, "bare_ns_per_task", bare_ns);
  benchutil::ReportRounds(state, "ratio", benchutil::RoundRatios(queued_ns, bare_ns));
}
BENCHMARK(BM_QueuedTasksAgainstBarePoolPosts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
