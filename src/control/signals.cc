/*
 * Takes process shutdown out of signal handlers: the signals are blocked, and a detached thread
 * collects the first one with sigwait and passes it on. Blocking and waiting build their set with
 * the same helper, so the two can't drift apart.
 */
#include "control/signals.h"

#include <pthread.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace control {
namespace {

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
  return set;
}

}  // namespace

util::Error BlockShutdownSignals() {
  const sigset_t set = ShutdownSignals();
  // pthread_sigmask returns the error number and leaves errno alone, so the result itself is
  // passed on.
  if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return util::OSError("pthread_sigmask", err);
  }
  return {};
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    default:
      return "signal " + std::to_string(signal);
  }
}

util::Error StartSignalTask(std::function<void(int signal)> handler) {
  try {
    std::thread([handler = std::move(handler)] {
      const sigset_t set = ShutdownSignals();
      int signal = 0;
      // sigwait only fails for an invalid set; keep waiting on interruptions.
      while (sigwait(&set, &signal) != 0) {
      }
      // Runs as ordinary thread code, not in signal context, so the handler may lock and allocate.
      handler(signal);
    }).detach();
  } catch (const std::system_error& err) {
    // The std::thread constructor throws when no thread can be had.
    return util::OSError("start signal thread", err.code().value());
  }
  return {};
}

}  // namespace control
