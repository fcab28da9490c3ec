#include "http/io_thread.h"

#include <boost/asio/defer.hpp>
#include <utility>

#include "http/io_relief.h"

namespace http {

namespace internal {

int64_t LentClockNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

IoThread*& CurrentIoThread() {
  thread_local IoThread* current = nullptr;
  return current;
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

namespace {

// Runs the tasks lent `thread` so far, the thread lent out meanwhile; false once the
// thread is let go, which then serves its context no more. One that throws leaves the
// rest queued for the next call.
bool RunLentTasks(IoThread& thread) {
  while (!thread.lent_tasks.empty()) {
    // A thread let go touches nothing of the server's. Only the server's end lets go of
    // one that is not lent, and it then waits for it: the stand-in is there to wake.
    if (thread.lent_since.load() == IoThread::kLetGo) return false;
    thread.relief->Lent();
    int64_t idle = 0;
    const int64_t since = LentClockNow();
    if (!thread.lent_since.compare_exchange_strong(idle, since)) return false;
    std::function<void(bool)> task = std::move(thread.lent_tasks.front());
    thread.lent_tasks.pop_front();
    struct Return {
      IoThread& thread;
      int64_t since;
      // Unless the thread was let go meanwhile.
      ~Return() { thread.lent_since.compare_exchange_strong(since, 0); }
    } back{thread, since};
    task(true);
  }
  return thread.lent_since.load() != IoThread::kLetGo;
}

}  // namespace

void RunIoThread(IoThread& thread) {
  CurrentIoThread() = &thread;
  // A lent task runs right after the handler that lent it, with no queue and no look
  // at the kernel between, and outside every strand, so that a stand-in can serve all
  // of this thread's connections while it runs.
  if (RunLentTasks(thread)) {
    while (thread.context->run_one() != 0) {
      if (!RunLentTasks(thread)) break;
    }
  }
  // The context stopped, or the thread was let go: what is still lent goes on elsewhere.
  std::deque<std::function<void(bool)>> left;
  left.swap(thread.lent_tasks);
  for (std::function<void(bool)>& task : left) task(false);
}

}  // namespace internal

bool CanLendThisIoThread() { return internal::CurrentIoThread() != nullptr; }

void PostLentToThisIoThread(std::function<void(bool lent)> task) {
  internal::CurrentIoThread()->lent_tasks.push_back(std::move(task));
}

}  // namespace http
