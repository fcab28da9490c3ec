/*
 * Passes deliveries to their scripts' queues so that one is under way at a time. Enter starts the
 * chain on an idle lane; the Turn inside each posted task continues it through TurnEnded and
 * Advance when that task is destroyed.
 */
#include "kuv/script/platform_lane.h"

#include <utility>

namespace kuv {

class PlatformLane::Turn {
 public:
  explicit Turn(std::shared_ptr<PlatformLane> lane) : lane_(std::move(lane)) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { lane_->TurnEnded(); }

 private:
  const std::shared_ptr<PlatformLane> lane_;
};

std::shared_ptr<PlatformLane> PlatformLane::New() {
  return std::shared_ptr<PlatformLane>(new PlatformLane());
}

void PlatformLane::Enter(std::shared_ptr<ScriptTaskQueue> queue, std::function<void()> task) {
  // Let go of outside the lock: what a dropped task holds may answer the platform.
  std::function<void()> dropped;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      dropped = std::move(task);
    } else {
      waiting_.push_back(Delivery{std::move(queue), std::move(task)});
      // Read and set under one lock, so of two threads entering an idle lane only one starts it.
      start = !busy_;
      busy_ = true;
    }
  }
  if (start) Advance();
}

void PlatformLane::Close() {
  std::deque<Delivery> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(waiting_);
  }
}

std::size_t PlatformLane::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void PlatformLane::Advance() {
  // If Post drops the task at once, the nested call raises 1 to 2 and returns; the outer loop's
  // subtraction then yields 2, so it hands over once more.
  if (turns_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  do {
    HandOverNext();
  } while (turns_.fetch_sub(1, std::memory_order_acq_rel) != 1);
}

void PlatformLane::HandOverNext() {
  Delivery next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      // Closed since the turn was asked for.
      busy_ = false;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  // Shared because std::function needs a copyable callable; the turn ends with the last copy.
  next.queue->Post(
      [turn = std::make_shared<Turn>(shared_from_this()), task = std::move(next.task)] { task(); });
}

void PlatformLane::TurnEnded() {
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
  }
  Advance();
}

}  // namespace kuv
