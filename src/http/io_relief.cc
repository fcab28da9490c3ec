#include "http/io_relief.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace http::internal {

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
// Should no thread start in place of one let go, the stand-in tries again this often.
constexpr auto kReplaceRetry = std::chrono::seconds(1);
// How long the server's end waits for a thread lent out to come back before it lets go
// of it: a lend is over in microseconds, unless its task is stuck.
constexpr auto kReturnGrace = std::chrono::milliseconds(100);

int64_t Nanoseconds(std::chrono::nanoseconds duration) { return duration.count(); }

}  // namespace

IoRelief::IoRelief(std::function<void(std::string_view)> report,
                   std::chrono::nanoseconds replace_after)
    : report_(std::move(report)), replace_after_(replace_after) {}

IoRelief::~IoRelief() { Stop(); }

void IoRelief::Start(const std::vector<boost::asio::io_context*>& contexts) {
  for (boost::asio::io_context* context : contexts) {
    auto thread = std::make_shared<IoThread>(*context, *this);
    std::thread runner = StartThread(thread);
    slots_.push_back(Slot{context, std::move(thread), std::move(runner)});
  }
  thread_ = std::thread([this] { Loop(); });
}

std::thread IoRelief::StartThread(const std::shared_ptr<IoThread>& thread) {
  // Whatever a peer sends must not end the process: an exception that escapes a handler
  // is logged and the loop goes on. The handler it escaped from is destroyed on the way
  // out, and with it the last hold on its connection, whose socket then closes. The
  // thread holds its record and the report itself, since one let go may come back after
  // the server is gone.
  return std::thread([thread, report = report_] {
    for (;;) {
      try {
        RunIoThread(*thread);
        return;
      } catch (const std::exception& e) {
        report(std::string("http: I/O thread caught: ") + e.what());
      } catch (...) {
        report("http: I/O thread caught an unknown exception");
      }
    }
  });
}

void IoRelief::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  const auto lent = [](const Slot& slot) {
    return slot.runner.joinable() && slot.thread->lent_since.load() > 0;
  };
  const Clock::time_point give_up = Clock::now() + kReturnGrace;
  while (std::any_of(slots_.begin(), slots_.end(), lent) && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (Slot& slot : slots_) {
    if (!slot.runner.joinable()) continue;
    // From here on the thread takes no lent task; one still away is left behind, and
    // touches nothing of the server's when it is back.
    if (slot.thread->lent_since.exchange(IoThread::kLetGo) > 0) {
      slot.runner.detach();
    } else {
      slot.runner.join();
    }
  }
}

void IoRelief::Lent() {
  last_lent_.store(LentClockNow());
  if (!sleeping_.load()) return;
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  wake_.notify_one();
}

bool IoRelief::RunsOnThisThread() const {
  const IoThread* const current = CurrentIoThread();
  return (current != nullptr && current->relief == this) ||
         thread_.get_id() == std::this_thread::get_id();
}

void IoRelief::Loop() {
  std::unique_lock lock(mu_);
  bool standing_in = false;
  while (!stopping_) {
    const int64_t since_lent = LentClockNow() - last_lent_.load(std::memory_order_relaxed);
    if (!standing_in && since_lent > Nanoseconds(kIdleAfter)) {
      // `sleeping_` is set before the last look, so that a lending after it pokes.
      sleeping_ = true;
      if (LentClockNow() - last_lent_.load() > Nanoseconds(kIdleAfter)) {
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
    const int64_t now = LentClockNow();
    for (Slot& slot : slots_) {
      int64_t lent = slot.thread->lent_since.load();
      if (lent == 0) continue;
      if (lent != IoThread::kLetGo) {
        if (now - lent < Nanoseconds(kStandInAfter)) continue;
        // Past the bound the thread is given up for good, unless it is back meanwhile.
        if (now - lent >= Nanoseconds(replace_after_)) {
          if (!slot.thread->lent_since.compare_exchange_strong(lent, IoThread::kLetGo)) continue;
          lent = IoThread::kLetGo;
        }
      }
      if (lent == IoThread::kLetGo && Replace(slot, now)) continue;
      standing_in = true;
      last_lent_.store(now, std::memory_order_relaxed);
      // Whatever a peer's handler throws must not end the stand-in.
      try {
        slot.context->poll();
      } catch (const std::exception& e) {
        report_(std::string("http: I/O stand-in caught: ") + e.what());
      } catch (...) {
        report_("http: I/O stand-in caught an unknown exception");
      }
    }
    lock.lock();
  }
}

bool IoRelief::Replace(Slot& slot, int64_t now) {
  if (now < slot.next_start) return false;
  // The thread let go ends on its own once it is back, if ever.
  if (slot.runner.joinable()) slot.runner.detach();
  try {
    auto fresh = std::make_shared<IoThread>(*slot.context, *this);
    slot.runner = StartThread(fresh);
    slot.thread = std::move(fresh);
    slot.next_start = 0;
    return true;
  } catch (const std::exception& e) {
    // Told once; meanwhile the stand-in serves the context.
    if (slot.next_start == 0) {
      report_(std::string("http: no I/O thread in place of one lent out: ") + e.what());
    }
    slot.next_start = now + Nanoseconds(kReplaceRetry);
    return false;
  }
}

}  // namespace http::internal
