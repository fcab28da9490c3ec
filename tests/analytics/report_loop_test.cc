/*
 * Tests when ReportLoop runs its report and what Stop waits for. GatedReport holds a report open
 * so that a test can act while it runs. Where the interval is an hour, ticks play no part and only
 * RequestReport starts a report.
 */
#include "analytics/report_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace analytics {
namespace {

using std::chrono::milliseconds;

// A report that can be held until the test lets it finish.
class GatedReport {
 public:
  // The start is counted before the wait, so WaitStarted notices a report that is still held. Once
  // opened, the gate stays open and later reports run straight through.
  void Run() {
    std::unique_lock lock(mu_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void Open() {
    const std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitStarted(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= count; });
  }
  int started() {
    const std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  bool open_ = false;
};

TEST(ReportLoopTest, RequestsWhileAReportRunsFoldIntoOneMore) {
  GatedReport report;
  ReportLoop loop(std::chrono::hours(1), [&] { report.Run(); });
  loop.RequestReport();
  ASSERT_TRUE(report.WaitStarted(1));
  // Ten requests during the held report lead to one more run, two in total and not eleven.
  for (int i = 0; i < 10; ++i) loop.RequestReport();
  report.Open();
  ASSERT_TRUE(report.WaitStarted(2));
  loop.Stop();
  EXPECT_EQ(report.started(), 2);
}

TEST(ReportLoopTest, TicksReportUntilStopped) {
  std::atomic<int> reports{0};
  ReportLoop loop(milliseconds(5), [&] { ++reports; });
  while (reports < 3) std::this_thread::sleep_for(milliseconds(1));
  loop.Stop();
  const int at_stop = reports;
  // Six intervals of 5 ms, enough for a running loop to show itself.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(reports, at_stop);
  loop.Stop();  // a second stop is harmless
}

TEST(ReportLoopTest, StopWaitsForTheReportUnderWay) {
  GatedReport report;
  std::atomic<bool> finished{false};
  ReportLoop loop(std::chrono::hours(1), [&] {
    report.Run();
    finished = true;
  });
  loop.RequestReport();
  ASSERT_TRUE(report.WaitStarted(1));
  std::thread opener([&] {
    // The delay gives Stop time to be waiting before the gate opens.
    std::this_thread::sleep_for(milliseconds(50));
    report.Open();
  });
  loop.Stop();
  EXPECT_TRUE(finished);
  opener.join();
}

}  // namespace
}  // namespace analytics
