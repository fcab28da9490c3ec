#include "kuv/script/script_task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"
#include "util/worker_pool.h"

namespace kuv {
namespace {

// A hold that holds nothing: the queue's order alone is under test.
void RunWithoutHold(const std::function<void()>& work) { work(); }

TEST(ScriptTaskQueueTest, RunsOneTaskAtATimeInPostOrderAcrossQueues) {
  util::WorkerPool pool(4, 8);
  constexpr int kQueues = 4;
  constexpr int kTasks = 500;
  std::vector<std::shared_ptr<ScriptTaskQueue>> queues;
  std::vector<std::vector<int>> seen(kQueues);
  std::vector<std::atomic<int>> running(kQueues);
  std::atomic<bool> overlapped{false};
  for (int q = 0; q < kQueues; ++q) queues.push_back(ScriptTaskQueue::New(pool));
  for (int i = 0; i < kTasks; ++i) {
    for (int q = 0; q < kQueues; ++q) {
      queues[q]->Post([&, q, i] {
        if (running[q]++ != 0) overlapped = true;
        seen[q].push_back(i);  // unguarded on purpose: the queue is the only guard
        --running[q];
      });
    }
  }
  for (auto& queue : queues) {
    std::promise<void> done;
    queue->Post([&] { done.set_value(); });
    done.get_future().wait();
  }
  EXPECT_FALSE(overlapped);
  for (int q = 0; q < kQueues; ++q) {
    ASSERT_EQ(seen[q].size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[q][i], i);
  }
}

TEST(ScriptTaskQueueTest, TaskPostedByATaskRunsAfterItAndTheQueueOutlivesItsOwner) {
  std::vector<std::string> order;
  std::promise<void> done;
  {
    auto queue = ScriptTaskQueue::New();
    std::weak_ptr<ScriptTaskQueue> weak = queue;
    queue->Post([&order, &done, weak] {
      weak.lock()->Post([&order, &done] {
        order.push_back("inner");
        done.set_value();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      order.push_back("outer");
    });
  }  // the owner lets go while the task runs
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
}

// A thread that runs a task of an idle queue in place runs the brief tasks that task
// posts after it, up to a few, and leaves the rest to the pool, in order; a task that is
// not brief, which may wait, never runs in place, nor does any after it. A queue with
// work of its own takes nothing in place.
TEST(ScriptTaskQueueTest, RunningInPlaceKeepsTheOrderAndTakesNothingFromABusyQueue) {
  util::WorkerPool pool(2, 4);
  const std::thread::id here = std::this_thread::get_id();
  const struct {
    const char* name;
    std::vector<bool> brief;  // per task posted, in order
    size_t run_here;          // how many of them run on this thread
  } cases[] = {
      {"brief tasks, more than are run in place", std::vector<bool>(20, true), 8},
      {"a task that may wait first", {false, true, true}, 0},
      {"a task that may wait behind brief ones", {true, true, false, true}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = ScriptTaskQueue::New(pool);
    std::mutex mu;
    std::vector<size_t> order;
    std::vector<bool> ran_here;
    std::promise<void> done;
    const size_t count = c.brief.size();
    const bool ran = queue->RunHereIfIdle(
        [&] {
          for (size_t i = 0; i < count; ++i) {
            std::function<void()> task = [&, i] {
              std::lock_guard lock(mu);
              order.push_back(i);
              ran_here.push_back(std::this_thread::get_id() == here);
              if (i + 1 == count) done.set_value();
            };
            if (c.brief[i]) {
              queue->PostBrief(std::move(task));
            } else {
              queue->Post(std::move(task));
            }
          }
        },
        RunWithoutHold);
    EXPECT_TRUE(ran);
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::lock_guard lock(mu);
    ASSERT_EQ(order.size(), count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(order[i], i);
      EXPECT_EQ(ran_here[i], i < c.run_here) << "task " << i;
    }
  }

  auto queue = ScriptTaskQueue::New(pool);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  queue->Post([released] { released.wait(); });
  EXPECT_FALSE(
      queue->RunHereIfIdle([] { ADD_FAILURE() << "ran on a busy queue"; }, RunWithoutHold));
  release.set_value();
}

// Run in place inside a hold, the task and the brief tasks right behind it run in that
// one hold; the first other task, and all after it, run outside it, still in order.
TEST(ScriptTaskQueueTest, BriefTasksShareTheHoldOfTheTaskRunInPlace) {
  util::WorkerPool pool(2, 4);
  auto queue = ScriptTaskQueue::New(pool);
  std::mutex mu;
  std::vector<std::string> order;
  int holds = 0;
  bool held = false;
  std::promise<void> done;
  auto note = [&](const std::string& name) {
    std::lock_guard lock(mu);
    order.push_back(name + (held ? " held" : ""));
  };
  const ScriptTaskQueue::Hold hold = [&](const std::function<void()>& work) {
    ++holds;
    held = true;
    work();
    held = false;
  };
  const bool ran = queue->RunHereIfIdle(
      [&] {
        note("settle");
        queue->PostBrief([&] { note("send 1"); });
        queue->PostBrief([&] { note("send 2"); });
        queue->Post([&] { note("other"); });
        queue->PostBrief([&] {
          note("send 3");
          done.set_value();
        });
      },
      hold);
  EXPECT_TRUE(ran);
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(holds, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"settle held", "send 1 held", "send 2 held", "other",
                                             "send 3"}));
}

// Once its script is stopped, nothing queued runs: what is pending, and what comes after,
// is dropped (and released) on the pool, and only the first batch is told, once.
TEST(ScriptTaskQueueTest, AStoppedScriptsTasksAreDroppedUnrunAndToldOnce) {
  util::WorkerPool pool(2, 4);
  auto queue = ScriptTaskQueue::New(pool);
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::vector<size_t> told;
  queue->DropWhenStopped([&] { return stopped.load(); },
                         [&](size_t dropped) {
                           std::lock_guard lock(mu);
                           told.push_back(dropped);
                         });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  queue->Post([&, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  constexpr int kPending = 100;
  std::atomic<int> ran{0};
  const auto held = std::make_shared<int>(0);
  for (int i = 0; i < kPending; ++i) queue->Post([&ran, held] { ++ran; });
  stopped = true;
  release.set_value();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return held.use_count() == 1; }));
  EXPECT_FALSE(queue->RunHereIfIdle([&] { ++ran; }, RunWithoutHold));
  queue->Post([&ran, held] { ++ran; });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return held.use_count() == 1; }));
  EXPECT_EQ(ran.load(), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(told, std::vector<size_t>{kPending});
}

// A task that never returns (a script stuck inside an engine builtin, on the pool or on
// an I/O thread that ran it in place) keeps the queue's drain. Once the script is
// stopped, what waits behind it and what is posted later are still dropped unrun on the
// pool, releasing what they hold (a request's reply among it), and the stuck task's drain
// goes on once it returns.
TEST(ScriptTaskQueueTest, AStoppedScriptsTasksAreDroppedWhileAStuckTaskHoldsTheDrain) {
  util::WorkerPool pool(2, 4);
  const struct {
    const char* name;
    bool in_place;
  } cases[] = {{"stuck on the pool", false}, {"stuck on a thread that ran it in place", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = ScriptTaskQueue::New(pool);
    std::atomic<bool> stopped{false};
    queue->DropWhenStopped([&] { return stopped.load(); }, [](size_t) {});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    const std::function<void()> stuck = [&started, released] {
      started.set_value();
      released.wait();
    };
    std::thread in_place;
    if (c.in_place) {
      in_place = std::thread([&] { EXPECT_TRUE(queue->RunHereIfIdle(stuck, RunWithoutHold)); });
    } else {
      queue->Post(stuck);
    }
    started.get_future().wait();
    std::atomic<int> ran{0};
    const auto queued_before = std::make_shared<int>(0);
    queue->Post([&ran, queued_before] { ++ran; });
    stopped = true;
    // What a stop tells the queue: its script has gone.
    queue->DropIfStopped();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return queued_before.use_count() == 1; }))
        << "queued before the stop";
    const auto posted_after = std::make_shared<int>(0);
    queue->Post([&ran, posted_after] { ++ran; });
    queue->PostBrief([&ran, posted_after] { ++ran; });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return posted_after.use_count() == 1; }))
        << "posted after the stop";
    release.set_value();
    if (in_place.joinable()) in_place.join();
    // The drain the stuck task held ends: a later task is dropped as well.
    const auto last = std::make_shared<int>(0);
    queue->Post([&ran, last] { ++ran; });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return last.use_count() == 1; }));
    EXPECT_EQ(ran.load(), 0);
  }
}

}  // namespace
}  // namespace kuv
