// Shutdown signals (interrupt, terminate, hang-up, quit) are taken by one thread with
// sigwait. They must be blocked before any other thread starts, so that every thread
// inherits the mask and none of them is picked for delivery.
#pragma once

#include <csignal>
#include <functional>
#include <string>

#include "util/error.h"

namespace control {

// Blocks the four signals in the calling thread.
util::Error BlockShutdownSignals();

// "interrupt", "terminated", "hangup", "quit"; "signal N" for any other.
std::string SignalName(int signal);

// Starts a detached thread that waits for one of the four signals and calls `handler`
// with it. Only that one is taken: later ones stay blocked and pending, so they neither
// end the process nor start a second handler.
util::Error StartSignalTask(std::function<void(int signal)> handler);

}  // namespace control
