#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "jsengine/reader_writer_lock.h"

namespace jsengine_test {
namespace {

using namespace std::chrono_literals;

// Many threads call into one isolate; a host function checks that no two of them run
// script code at the same time and that each call stays on its own thread.
TEST_F(EngineTest, ManyThreadsShareOneIsolateOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> calls{0};
  Install("work", [&](jsengine::FunctionCallbackInfo& info) {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::sleep_for(50us);
    calls.fetch_add(1);
    // Re-enter the binding on this thread.
    auto arg = info.Get(0);
    ASSERT_TRUE(arg.ok());
    info.SetReturnValue(*arg);
    inside.fetch_sub(1);
  });
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto value = Run("work(" + std::to_string(t * 1000 + i) + ") + 1");
        if (!value.ok() || (*value)->AsInteger(ctx_) != t * 1000 + i + 1) failures.fetch_add(1);
        if (value.ok()) (*value)->Dispose();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(calls.load(), kThreads * kRounds);
}

// A value disposed on another thread while a call that uses it is in flight is released
// by that call when it ends, and nobody waits for anybody.
TEST_F(EngineTest, ReleaseRacingACallInFlightIsDeferred) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool disposed = false;
  Install("rendezvous", [&](jsengine::FunctionCallbackInfo&) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return disposed; });
  });
  auto fn_value = Must(Run("(function(x) { rendezvous(); return x; })"));
  auto fn = fn_value->CastToFunction();
  ASSERT_TRUE(fn.ok());
  auto arg = Must(jsengine::NewValueString(iso_, "still here"));
  auto global = ctx_->Global();
  std::thread releaser([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
    lock.unlock();
    (*fn)->Dispose();
    arg->Dispose();
    lock.lock();
    disposed = true;
    cv.notify_all();
  });
  auto result = (*fn)->Call(ctx_, *global, {arg});
  releaser.join();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ((*result)->AsString(), "still here");
  EXPECT_FALSE((*fn)->Call(ctx_, *global, {}).ok());
}

TEST(ReaderWriterLockTest, SameThreadReadsAgainWhileAWriterWaits) {
  jsengine::ReaderWriterLock lock;
  lock.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    lock.lock();
    written = true;
    lock.unlock();
  });
  std::this_thread::sleep_for(20ms);  // let the writer queue up; the test holds either way
  lock.lock_shared();                 // would deadlock with a plain writer-preferring lock
  EXPECT_FALSE(written.load());
  lock.unlock_shared();
  EXPECT_FALSE(written.load());
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(written.load());
}

// Nested holds are counted per thread: one thread letting go of all of its holds does
// not let a writer past another thread's hold, and the writer gets in after the last.
TEST(ReaderWriterLockTest, WriterWaitsForEveryThreadsLastHold) {
  jsengine::ReaderWriterLock lock;
  std::atomic<bool> written{false};
  std::mutex mu;
  std::condition_variable cv;
  bool other_reads = false;
  bool other_may_release = false;
  lock.lock_shared();
  lock.lock_shared();
  std::thread other([&] {
    lock.lock_shared();
    std::unique_lock<std::mutex> guard(mu);
    other_reads = true;
    cv.notify_all();
    cv.wait(guard, [&] { return other_may_release; });
    lock.unlock_shared();
  });
  {
    std::unique_lock<std::mutex> guard(mu);
    cv.wait(guard, [&] { return other_reads; });
  }
  std::thread writer([&] {
    lock.lock();
    written = true;
    lock.unlock();
  });
  lock.unlock_shared();
  lock.unlock_shared();
  std::this_thread::sleep_for(20ms);  // give a wrongly admitted writer time to show
  EXPECT_FALSE(written.load());
  {
    std::lock_guard<std::mutex> guard(mu);
    other_may_release = true;
    cv.notify_all();
  }
  other.join();
  writer.join();
  EXPECT_TRUE(written.load());
}

}  // namespace
}  // namespace jsengine_test
