// A server's I/O threads and the stand-in for those lent out (see io_thread.h). Internal
// to the http module.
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

// One I/O thread of a server and the I/O context it runs. The thread holds its record
// by a shared pointer: one that is let go may outlive the server.
struct IoThread {
  IoThread(boost::asio::io_context& io_context, IoRelief& io_relief)
      : context(&io_context), relief(&io_relief) {}

  // Neither is touched once the thread is let go.
  boost::asio::io_context* const context;
  IoRelief* const relief;
  // Steady-clock nanoseconds since the thread was lent out; 0 while it is not;
  // `kLetGo` once it serves its context no more.
  std::atomic<int64_t> lent_since{0};
  // Work lent this thread, run as soon as the handler in progress returns. Touched by
  // this thread only.
  std::deque<std::function<void(bool lent)>> lent_tasks;

  // Set by the stand-in in place of a lent thread's time, or by the server's end: the
  // thread ends once it is back, and hands on what it was still lent.
  static constexpr int64_t kLetGo = -1;
};

// Runs a server's I/O threads, one per I/O context, and stands in for one that is lent
// out for long: it serves that thread's connections until the thread is back, or, past
// a bound, gives the thread up and starts a fresh one for its context.
class IoRelief {
 public:
  // `report` takes the failures of handlers that the I/O threads and the stand-in ran;
  // a thread that is let go keeps a copy. A thread lent out for `replace_after` is let
  // go and replaced.
  IoRelief(std::function<void(std::string_view)> report, std::chrono::nanoseconds replace_after);
  ~IoRelief();
  IoRelief(const IoRelief&) = delete;
  IoRelief& operator=(const IoRelief&) = delete;

  // Starts an I/O thread for each of `contexts`, which must outlive `Stop`, and the
  // stand-in.
  void Start(const std::vector<boost::asio::io_context*>& contexts);
  // Once the contexts are stopped: joins the stand-in and the I/O threads, but lets go
  // of one still lent out after a short grace rather than wait for it.
  void Stop();

  // From a lent thread: wakes the stand-in if it has gone to sleep.
  void Lent();
  // On the stand-in or an I/O thread of this server (one let go included).
  bool RunsOnThisThread() const;

 private:
  // An I/O context and the thread that runs it now.
  struct Slot {
    boost::asio::io_context* context;
    std::shared_ptr<IoThread> thread;
    std::thread runner;
    // When to try again after a fresh thread failed to start; 0 when none failed.
    int64_t next_start = 0;
  };

  void Loop();
  // Gives `slot` a fresh thread once its own is let go; false when none could start
  // (the stand-in then goes on standing in).
  bool Replace(Slot& slot, int64_t now);
  std::thread StartThread(const std::shared_ptr<IoThread>& thread);

  const std::function<void(std::string_view)> report_;
  const std::chrono::nanoseconds replace_after_;
  // Touched by `Start`, then the stand-in, then `Stop` once the stand-in is joined.
  std::vector<Slot> slots_;
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool poked_ = false;
  std::atomic<bool> sleeping_{false};
  std::atomic<int64_t> last_lent_{0};
  std::thread thread_;
};

// The clock of `IoThread::lent_since`: steady-clock nanoseconds.
int64_t LentClockNow();

// Runs the I/O context of `thread` on this thread until it stops or the thread is let
// go, and after each handler the work that handler lent the thread. What is still lent
// then is told so (false), so that it hands its work on.
void RunIoThread(IoThread& thread);

// The I/O thread this thread is, or none.
IoThread*& CurrentIoThread();

// Runs `fn` on this thread right after the work that the handler in progress lent it,
// or on the stand-in should that work take long, and true; false, doing nothing, when
// the handler lent no work (or this is not an I/O thread).
bool AfterLentWork(std::function<void()> fn);

}  // namespace http::internal
