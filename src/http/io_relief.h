// The stand-in for a server's lent I/O threads (see io_thread.h). Internal to the http
// module.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace http::internal {

class IoRelief;

// One I/O thread of a server and its own I/O context.
struct IoThread {
  boost::asio::io_context* context = nullptr;
  IoRelief* relief = nullptr;
  // Steady-clock nanoseconds since the thread was lent out; 0 while it is not.
  std::atomic<int64_t> lent_since{0};
  // Work lent this thread, run as soon as the handler in progress returns. Touched by
  // this thread only.
  std::deque<std::function<void(bool lent)>> lent_tasks;
};

// Runs the I/O context of `thread` on this thread until it stops, and after each
// handler the work that handler lent the thread. What is still lent when the context
// stops is told so (false), so that it hands its work on.
void RunIoThread(IoThread& thread);

class IoRelief {
 public:
  // `report` takes the failures of handlers that the stand-in ran.
  explicit IoRelief(std::function<void(std::string_view)> report);
  ~IoRelief();
  IoRelief(const IoRelief&) = delete;
  IoRelief& operator=(const IoRelief&) = delete;

  // Starts the stand-in for `threads`, which must outlive `Stop`.
  void Start(std::vector<IoThread*> threads);
  // Joins the stand-in; nothing is relieved afterwards.
  void Stop();

  // From a lent thread: wakes the stand-in if it has gone to sleep.
  void Lent();
  bool RunsOnThisThread() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  void Loop();

  const std::function<void(std::string_view)> report_;
  std::vector<IoThread*> threads_;
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool poked_ = false;
  std::atomic<bool> sleeping_{false};
  std::atomic<int64_t> last_lent_{0};
  std::thread thread_;
};

// The I/O thread this thread is, or none.
IoThread*& CurrentIoThread();

// Runs `fn` on this thread right after the work that the handler in progress lent it,
// or on the stand-in should that work take long, and true; false, doing nothing, when
// the handler lent no work (or this is not an I/O thread).
bool AfterLentWork(std::function<void()> fn);

}  // namespace http::internal
