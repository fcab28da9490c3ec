#include "jsengine/reader_writer_lock.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace jsengine {

namespace {

// (lock, count) pairs of the locks this thread reads; a thread reads only a few at once.
thread_local std::vector<std::pair<const ReaderWriterLock*, int>> t_read_holds;

}  // namespace

int& ReaderWriterLock::ThreadHolds() {
  for (auto& [lock, count] : t_read_holds) {
    if (lock == this) return count;
  }
  t_read_holds.emplace_back(this, 0);
  return t_read_holds.back().second;
}

bool ReaderWriterLock::ReadAgain() {
  int& holds = ThreadHolds();
  if (holds == 0) return false;
  // This thread's outer hold already keeps every writer out, so a nested hold (each
  // binding call a host callback makes) needs neither the mutex nor the shared count.
  ++holds;
  return true;
}

void ReaderWriterLock::AddReader(bool wait_for_waiting_writers) {
  if (ReadAgain()) return;
  std::unique_lock<std::mutex> guard(mu_);
  changed_.wait(guard,
                [&] { return !writer_ && (!wait_for_waiting_writers || writers_waiting_ == 0); });
  ++readers_;
  ++ThreadHolds();
}

void ReaderWriterLock::lock_shared() { AddReader(/*wait_for_waiting_writers=*/true); }

void ReaderWriterLock::lock_shared_ignoring_waiting_writers() {
  AddReader(/*wait_for_waiting_writers=*/false);
}

bool ReaderWriterLock::lock_shared_unless_closed() {
  if (ReadAgain()) return true;
  std::unique_lock<std::mutex> guard(mu_);
  changed_.wait(guard, [&] { return closed_ || (!writer_ && writers_waiting_ == 0); });
  if (closed_) return false;
  ++readers_;
  ++ThreadHolds();
  return true;
}

void ReaderWriterLock::close_to_new_readers() {
  std::lock_guard<std::mutex> guard(mu_);
  closed_ = true;
  changed_.notify_all();
}

bool ReaderWriterLock::closed() {
  std::lock_guard<std::mutex> guard(mu_);
  return closed_;
}

void ReaderWriterLock::unlock_shared() {
  int& holds = ThreadHolds();
  if (--holds > 0) return;
  std::erase_if(t_read_holds, [this](const auto& entry) { return entry.first == this; });
  std::lock_guard<std::mutex> guard(mu_);
  if (--readers_ == 0) changed_.notify_all();
}

void ReaderWriterLock::lock() {
  std::unique_lock<std::mutex> guard(mu_);
  ++writers_waiting_;
  changed_.wait(guard, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

bool ReaderWriterLock::try_lock_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(mu_);
  ++writers_waiting_;
  const bool got = changed_.wait_for(guard, timeout, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  if (got) {
    writer_ = true;
  } else if (writers_waiting_ == 0) {
    changed_.notify_all();  // readers held back by this writer may go on
  }
  return got;
}

void ReaderWriterLock::unlock() {
  std::lock_guard<std::mutex> guard(mu_);
  writer_ = false;
  changed_.notify_all();
}

}  // namespace jsengine
