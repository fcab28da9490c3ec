// The control process: reads its flags, builds the control object, serves the local API
// until it is told to stop (a signal, the exit route), and ends with status 0; a command
// line it cannot read or a start-up that fails ends it with status 2.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "control/control.h"
#include "control/flags.h"
#include "control/memory_return.h"
#include "control/signals.h"
#include "sysutil/launch_agent.h"
#include "util/http_client.h"

namespace {

constexpr int kStatusFailure = 2;

// Threads may still run here: flush what was written and end without running static
// destructors under them.
[[noreturn]] void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  control::ConfigureAllocator();
  // Before any thread starts: every thread inherits the mask, and the signal task is
  // the only one that takes these signals.
  std::signal(SIGPIPE, SIG_IGN);
  if (util::Error err = control::BlockShutdownSignals()) {
    std::cerr << err.Message() << '\n';
    return kStatusFailure;
  }
  util::InitHttpClient();

  const std::string program = argc > 0 ? argv[0] : "kuv-control";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const control::FlagsOutcome flags = control::ParseFlags(args, program);
  switch (flags.kind) {
    case control::FlagsOutcome::Kind::kHelp:
      std::cerr << flags.usage;
      return 0;
    case control::FlagsOutcome::Kind::kError:
      std::cerr << flags.message << '\n' << flags.usage;
      return kStatusFailure;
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

  util::Error started = control::StartSignalTask([control](int signal) {
    control->Logger()->Info("Received " + control::SignalName(signal));
    control->Close();
    Exit(0);
  });
  if (started) {
    control->Close();
    std::cerr << started.Message() << '\n';
    Exit(kStatusFailure);
  }

  if (util::Error err = sysutil::ProcKillControl(control->system())) control->Logger()->Err(err);

  // What a burst of traffic took goes back to the system once it is over.
  const control::MemoryReturner memory_returner;
  util::Error err = control->Run();
  control->Close();
  if (err) {
    std::cerr << err.Message() << '\n';
    Exit(kStatusFailure);
  }
  Exit(0);
}
