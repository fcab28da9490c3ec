/*
 * Passes text from many writers to one thread through a buffer under mu_. The thread swaps the
 * buffer out and calls the sink unlocked, so a slow sink does not hold up Write.
 */
#include "http/line_batcher.h"

#include <utility>

namespace http {

LineBatcher::LineBatcher(std::function<void(std::string_view)> sink,
                         std::chrono::milliseconds gather)
    : sink_(std::move(sink)), gather_(gather), thread_([this] { Loop(); }) {}

LineBatcher::~LineBatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LineBatcher::Write(std::string_view line) {
  bool was_empty = false;
  {
    std::lock_guard lock(mu_);
    was_empty = pending_.empty();
    pending_.append(line);
  }
  // While the thread is writing it will find the new lines by itself.
  if (was_empty) wake_.notify_one();
}

void LineBatcher::Flush() {
  std::unique_lock lock(mu_);
  ++flush_waiters_;
  wake_.notify_one();
  // An empty buffer is not enough: during the sink call the batch has left pending_, and only
  // busy_ shows it.
  drained_.wait(lock, [this] { return pending_.empty() && !busy_; });
  --flush_waiters_;
}

void LineBatcher::Loop() {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) break;  // stopping, and nothing left
    // A stop or a waiting Flush cuts the gathering short; otherwise lines keep piling up for the
    // whole of gather_.
    wake_.wait_for(lock, gather_, [this] { return stopping_ || flush_waiters_ > 0; });
    batch.swap(pending_);
    busy_ = true;
    lock.unlock();
    sink_(batch);
    batch.clear();
    lock.lock();
    busy_ = false;
    if (pending_.empty()) drained_.notify_all();
  }
  drained_.notify_all();
}

}  // namespace http
