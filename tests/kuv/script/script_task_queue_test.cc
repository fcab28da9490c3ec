#include "kuv/script/script_task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "http/worker_pool.h"

namespace kuv {
namespace {

TEST(ScriptTaskQueueTest, RunsOneTaskAtATimeInPostOrderAcrossQueues) {
  http::WorkerPool pool(4, 8);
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

}  // namespace
}  // namespace kuv
