#include "http/io_relief.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <string>
#include <utility>

#include "http/io_thread.h"

namespace http {

namespace internal {

namespace {

using Clock = std::chrono::steady_clock;

// A lent thread is stood in for once it has been away this long: long enough that a
// quick task costs nothing, short enough that a connection hardly notices.
constexpr auto kStandInAfter = std::chrono::milliseconds(2);
// How often the stand-in looks while threads are being lent, and while it stands in.
constexpr auto kWatchPeriod = std::chrono::milliseconds(2);
constexpr auto kStandInPeriod = std::chrono::microseconds(200);
// With no lending for this long the stand-in sleeps until the next one.
constexpr auto kIdleAfter = std::chrono::seconds(1);

int64_t Now() { return Clock::now().time_since_epoch().count(); }

}  // namespace

IoThread*& CurrentIoThread() {
  thread_local IoThread* current = nullptr;
  return current;
}

IoRelief::IoRelief(std::function<void(std::string_view)> report) : report_(std::move(report)) {}

IoRelief::~IoRelief() { Stop(); }

void IoRelief::Start(std::vector<IoThread*> threads) {
  threads_ = std::move(threads);
  thread_ = std::thread([this] { Loop(); });
}

void IoRelief::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IoRelief::Lent() {
  last_lent_.store(Now());
  if (!sleeping_.load()) return;
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  wake_.notify_one();
}

void IoRelief::Loop() {
  std::unique_lock lock(mu_);
  bool standing_in = false;
  while (!stopping_) {
    const int64_t since_lent = Now() - last_lent_.load(std::memory_order_relaxed);
    if (!standing_in && since_lent > std::chrono::nanoseconds(kIdleAfter).count()) {
      // `sleeping_` is set before the last look, so that a lending after it pokes.
      sleeping_ = true;
      if (Now() - last_lent_.load() > std::chrono::nanoseconds(kIdleAfter).count()) {
        wake_.wait(lock, [this] { return stopping_ || poked_; });
      }
      poked_ = false;
      sleeping_ = false;
      continue;
    }
    wake_.wait_for(lock, standing_in ? std::chrono::nanoseconds(kStandInPeriod)
                                     : std::chrono::nanoseconds(kWatchPeriod));
    if (stopping_) break;
    lock.unlock();
    standing_in = false;
    const int64_t now = Now();
    for (IoThread* thread : threads_) {
      const int64_t lent = thread->lent_since.load();
      if (lent == 0 || now - lent < std::chrono::nanoseconds(kStandInAfter).count()) continue;
      standing_in = true;
      last_lent_.store(now, std::memory_order_relaxed);
      // Whatever a peer's handler throws must not end the stand-in.
      try {
        thread->context->poll();
      } catch (const std::exception& e) {
        report_(std::string("http: I/O stand-in caught: ") + e.what());
      } catch (...) {
        report_("http: I/O stand-in caught an unknown exception");
      }
    }
    lock.lock();
  }
}

bool AfterLentWork(std::function<void()> fn) {
  IoThread* const thread = CurrentIoThread();
  if (thread == nullptr || thread->lent_tasks.empty()) return false;
  // Deferred from the handler in progress: queued in the context without waking it,
  // behind the handler, so that this thread runs it after the lent work and a stand-in
  // finds it there meanwhile.
  boost::asio::defer(thread->context->get_executor(), std::move(fn));
  return true;
}

}  // namespace internal

bool CanLendThisIoThread() { return internal::CurrentIoThread() != nullptr; }

void PostLentToThisIoThread(std::function<void(bool lent)> task) {
  internal::CurrentIoThread()->lent_tasks.push_back(std::move(task));
}

namespace internal {

namespace {

// Runs the tasks lent `thread` so far, the thread lent out meanwhile. One that throws
// leaves the rest queued for the next call.
void RunLentTasks(IoThread& thread) {
  while (!thread.lent_tasks.empty()) {
    std::function<void(bool)> task = std::move(thread.lent_tasks.front());
    thread.lent_tasks.pop_front();
    struct Return {
      IoThread& thread;
      ~Return() { thread.lent_since.store(0); }
    } back{thread};
    thread.lent_since.store(Now());
    thread.relief->Lent();
    task(true);
  }
}

}  // namespace

void RunIoThread(IoThread& thread) {
  CurrentIoThread() = &thread;
  // A lent task runs right after the handler that lent it, with no queue and no look
  // at the kernel between, and outside every strand, so that a stand-in can serve all
  // of this thread's connections while it runs.
  RunLentTasks(thread);
  while (thread.context->run_one() != 0) RunLentTasks(thread);
  std::deque<std::function<void(bool)>> left;
  left.swap(thread.lent_tasks);
  for (std::function<void(bool)>& task : left) task(false);
}

}  // namespace internal

}  // namespace http
