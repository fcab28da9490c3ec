// Lending an I/O thread to work that would otherwise wake another thread for it.
//
// A task lent here runs on the I/O thread that lent it, as soon as the handler in
// progress returns: no queue and no look at the kernel between, and outside every
// connection's strand. While it runs, the thread is lent out: should the task take long
// (it may wait for a lock, or run a script), a stand-in thread serves the connections of
// that thread until it is back, so that no connection waits for the task. A thread not
// back within the server's `replace_lent_io_thread_after` is given up instead: a fresh
// thread serves its connections from then on, and it ends once its task returns.
#pragma once

#include <functional>

namespace http {

// True on an I/O thread of a server (not on the stand-in): work may be lent this thread.
bool CanLendThisIoThread();
// Lends this thread, which must be one that `CanLendThisIoThread`, to `task`. It gets
// true when it runs on that thread, lent out; false when the thread stopped before it
// could run (the server is closing, or the thread was given up behind a task lent it
// before): it should then hand its work on.
void PostLentToThisIoThread(std::function<void(bool lent)> task);

}  // namespace http
