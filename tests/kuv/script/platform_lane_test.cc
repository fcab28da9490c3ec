// The platform's deliveries to one extension's scripts: one at a time, in the order they
// were entered, each on its own script's queue; a delivery that never returns holds the
// lane only until the lane is closed, which drops what waits.
#include "kuv/script/platform_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "support/wait_until.h"
#include "util/worker_pool.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

TEST(PlatformLaneTest, DeliveriesRunOneAtATimeInEntryOrderAcrossTheScriptsQueues) {
  util::WorkerPool pool(4, 8);
  const std::vector<std::shared_ptr<ScriptTaskQueue>> scripts = {ScriptTaskQueue::New(pool),
                                                                 ScriptTaskQueue::New(pool)};
  auto lane = PlatformLane::New();
  constexpr int kRequests = 300;
  std::vector<int> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < kRequests; ++i) {
    for (int s = 0; s < 2; ++s) {
      lane->Enter(scripts[s], [&, order = i * 2 + s] {
        if (running++ != 0) overlapped = true;
        seen.push_back(order);  // unguarded on purpose: the lane is the only guard
        --running;
      });
    }
    // The scripts' own work goes on between the deliveries.
    scripts[i % 2]->Post([] {});
  }
  std::promise<void> done;
  lane->Enter(scripts[0], [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), static_cast<size_t>(2 * kRequests));
  for (int i = 0; i < 2 * kRequests; ++i) ASSERT_EQ(seen[i], i);
}

TEST(PlatformLaneTest, CloseDropsWhatWaitsBehindADeliveryThatDoesNotReturn) {
  util::WorkerPool pool(2, 4);
  auto queue = ScriptTaskQueue::New(pool);
  auto lane = PlatformLane::New();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stuck_started{false};
  lane->Enter(queue, [&, released] {
    stuck_started = true;
    released.wait();
  });
  ASSERT_TRUE(WaitUntil([&] { return stuck_started.load(); }));

  // What waits holds something of its own (an answer to the platform): the close lets
  // it go unrun, while the stuck delivery still runs.
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  for (int i = 0; i < 3; ++i) lane->Enter(queue, [&ran, held] { ++ran; });
  held.reset();
  EXPECT_EQ(lane->waiting(), 3u);
  EXPECT_FALSE(watch.expired());
  lane->Close();
  EXPECT_EQ(lane->waiting(), 0u);
  EXPECT_TRUE(watch.expired());

  // Once closed, an entry is let go at once.
  auto late = std::make_shared<int>(0);
  std::weak_ptr<int> late_watch = late;
  lane->Enter(queue, [&ran, late] { ++ran; });
  late.reset();
  EXPECT_TRUE(late_watch.expired());

  release.set_value();
  std::promise<void> drained;
  queue->Post([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ran, 0);
}

TEST(PlatformLaneTest, ADeliveryItsQueueDropsUnrunLetsTheNextOneGo) {
  util::WorkerPool pool(2, 4);
  auto stopped = ScriptTaskQueue::New(pool);
  stopped->DropWhenStopped([] { return true; }, [](std::size_t) {});
  auto running = ScriptTaskQueue::New(pool);
  auto lane = PlatformLane::New();
  std::atomic<int> dropped_ran{0};
  for (int i = 0; i < 5; ++i) lane->Enter(stopped, [&] { ++dropped_ran; });
  std::promise<void> done;
  lane->Enter(running, [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(dropped_ran, 0);
}

}  // namespace
}  // namespace kuv
