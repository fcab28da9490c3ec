// The control process: reads its flags, builds the control object, serves the local API
// until it is told to stop (a signal, the exit route), and ends with status 0; a command
// line it cannot read or a start-up that fails ends it with status 2.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/control.h"
#include "control/flags.h"
#include "control/memory_return.h"
#include "control/signals.h"
#include "sysutil/launch_agent.h"
#include "util/http_client.h"

namespace {

constexpr int kStatusFailure = 2;

// A shutdown signal ends the process within 4 s whatever it waits for: the teardown
// gets this long, then the process ends without it.
constexpr std::chrono::milliseconds kCloseDeadline{4'000};

// Threads may still run here: flush what was written and end without running static
// destructors under them.
[[noreturn]] void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

// The control object once start-up has made it, for the signal task, which runs from
// the first lines of main on.
// Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
std::mutex g_control_mu;
std::shared_ptr<control::Control> g_control;

void Publish(std::shared_ptr<control::Control> made) {
  const std::lock_guard lock(g_control_mu);
  g_control = std::move(made);
}

std::shared_ptr<control::Control> Published() {
  const std::lock_guard lock(g_control_mu);
  return g_control;
}

// Ends the process with status 0 once the teardown has had kCloseDeadline, should it
// not have ended it by then.
void StartCloseDeadline() {
  std::thread([] {
    std::this_thread::sleep_for(kCloseDeadline);
    Exit(0);
  }).detach();
}

[[noreturn]] void OnShutdownSignal(int signal) {
  const std::shared_ptr<control::Control> control = Published();
  // During start-up there is nothing to close yet that a half-made start needs: its
  // files are written whole or not at all, and a script may hold the start for long.
  if (!control) Exit(0);
  control->Logger()->Info("Received " + control::SignalName(signal));
  StartCloseDeadline();
  control->Close();
  Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // First, and before any thread starts: every thread inherits the mask, and the signal
  // task is the only one that takes these signals; one sent from here on waits for it.
  if (util::Error err = control::BlockShutdownSignals()) {
    std::cerr << err.Message() << '\n';
    return kStatusFailure;
  }
  control::ConfigureAllocator();
  std::signal(SIGPIPE, SIG_IGN);
  util::InitHttpClient();
  if (util::Error err = control::StartSignalTask(OnShutdownSignal)) {
    std::cerr << err.Message() << '\n';
    return kStatusFailure;
  }

  const std::string program = argc > 0 ? argv[0] : "kuv-control";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const control::FlagsOutcome flags = control::ParseFlags(args, program);
  switch (flags.kind) {
    case control::FlagsOutcome::Kind::kHelp:
      std::cerr << flags.usage;
      Exit(0);
    case control::FlagsOutcome::Kind::kError:
      std::cerr << flags.message << '\n' << flags.usage;
      Exit(kStatusFailure);
    case control::FlagsOutcome::Kind::kRun:
      break;
  }

  util::Result<std::shared_ptr<control::Control>> made =
      control::Control::NewControl(control::MakeConfig(flags.flags));
  if (!made.ok()) {
    std::cerr << made.error().Message() << '\n';
    Exit(kStatusFailure);
  }
  const std::shared_ptr<control::Control> control = *made;
  Publish(control);

  if (util::Error err = sysutil::ProcKillControl(control->system())) control->Logger()->Err(err);

  // What a burst of traffic took goes back to the system once it is over.
  const control::MemoryReturner memory_returner;
  util::Error err = control->Run();
  // The exit route's teardown, like a signal's, ends within the deadline, whatever it
  // waits for.
  if (!err) StartCloseDeadline();
  control->Close();
  if (err) {
    std::cerr << err.Message() << '\n';
    Exit(kStatusFailure);
  }
  Exit(0);
}
