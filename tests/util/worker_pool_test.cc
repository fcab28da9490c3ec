#include "util/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/wait_until.h"

namespace util {
namespace {

// Tasks that each wait until all of them run at once: with a fixed pool of one thread
// they would wait for ever, so passing shows that the pool grows when all are busy.
TEST(WorkerPoolTest, GrowsSoThatWaitingTasksDoNotHoldUpOthers) {
  constexpr int kTasks = 12;
  std::mutex mu;
  std::condition_variable all_started;
  int started = 0;
  std::atomic<int> finished{0};
  {
    WorkerPool pool(1, 64);
    for (int i = 0; i < kTasks; ++i) {
      pool.Post([&] {
        std::unique_lock lock(mu);
        ++started;
        all_started.notify_all();
        if (all_started.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return started == kTasks; })) {
          ++finished;
        }
      });
    }
  }  // the destructor lets queued tasks finish and joins every thread
  EXPECT_EQ(finished.load(), kTasks);
}

TEST(WorkerPoolTest, ExtraThreadsLeaveWhenIdleAndTasksAfterShutdownAreDropped) {
  // Declared before the pool: tasks still leaving their lock when a round ends must
  // find these alive.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::atomic<int> ran{0};
  WorkerPool pool(1, 8, std::chrono::milliseconds(20));
  for (int round = 0; round < 3; ++round) {
    const int all_in = 4 * (round + 1);
    for (int i = 0; i < 4; ++i) {
      pool.Post([&, all_in] {
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= all_in; });
        ++ran;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ran.load() == all_in; });
    lock.unlock();
    // Let the extra threads go idle and leave before the next round starts new ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  pool.Shutdown();
  pool.Post([&] { ran += 100; });
  EXPECT_EQ(ran.load(), 12);
}

// A pool that lives as long as the process (the one behind RunOffOwnThreads) gets no
// post that would join its idle leavers: the threads that stay join them.
TEST(WorkerPoolTest, ThreadsThatLeaveWhenIdleAreJoinedWithoutAFurtherPost) {
  constexpr std::size_t kTasks = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t inside = 0;
  bool release = false;
  WorkerPool pool(1, kTasks, std::chrono::milliseconds(20));
  for (std::size_t i = 0; i < kTasks; ++i) {
    pool.Post([&] {
      std::unique_lock lock(mu);
      ++inside;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside == kTasks; }));
    EXPECT_EQ(pool.HeldThreads(), kTasks);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return pool.HeldThreads() == 1; }, std::chrono::seconds(5)))
      << pool.HeldThreads() << " threads held";
}

}  // namespace
}  // namespace util
