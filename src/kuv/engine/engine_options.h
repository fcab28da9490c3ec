// What the engine is made with: its configuration from the control object, the
// process services it reports on, and the settings that tests shorten or replace.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "analytics/analytics.h"
#include "kuv/api/module_loaders.h"
#include "kuv/installer/extension_installer.h"
#include "kuv/rpc/rpc_service.h"
#include "sysutil/launch_config.h"
#include "util/logger.h"

namespace kuv {

// The engine's configuration, made by the control object.
struct Config {
  // Development mode (the modes "dev" and "devs").
  bool development = false;
  // The data directory; "library.json" lives here.
  std::string directory_data;
  // Installed extensions go below this folder.
  std::string directory_extensions;
  // Installers' work files.
  std::string directory_temp;
  // Read for the store's staging question.
  sysutil::LaunchConfig system;
};

struct Services {
  std::shared_ptr<util::Logger> logger;
  // The control session: the engine reports on it, and extensions and installers open
  // their sessions from it.
  std::shared_ptr<analytics::IAnalyticsSession> analytics;
};

// The most one extension's script heap may hold. Extension scripts mostly forward calls
// to the platform and keep little state of their own, so this is far more than any of
// them needs, and even a dozen extensions all at their limit leave a desktop machine
// usable. The engine's own limit (about 1.4 GiB and more) would let a single runaway
// script take that much memory and then end the whole process.
inline constexpr size_t kScriptHeapLimit = size_t{128} << 20;

// The longest one run of an extension's script (its top-level code, a listener, a timer
// callback, a promise reaction) may go on without returning before it is stopped and
// the extension disabled. Long for what a desktop extension does at once (building a
// large table, reading a big answer) even on a slow, busy machine; short for a user who
// waits, since a run under the engine's lock (top-level code, lifecycle listeners) holds
// every engine route and the start-up behind it.
inline constexpr std::chrono::milliseconds kScriptRunLimit{10'000};

// Settings with product defaults that tests shorten or replace.
struct EngineOptions {
  // The modules the engine makes loaders of; null means none. Must outlive the engine.
  // The control object passes the built-in modules.
  const ModuleLoaders* module_loaders = nullptr;
  // Initialize starts the script engine for the process unless it runs already, and
  // Dispose stops it when Initialize started it. Off: the engine never starts or stops
  // it (tests that run many engines in one process).
  bool manage_script_engine = true;
  RPCServiceOptions rpc{};
  // The extensions' periodic update check.
  std::chrono::milliseconds update_tick{60'000};
  int64_t update_min_age_seconds = 7200;
  // The whole of one update download.
  std::chrono::milliseconds update_timeout{10'000};
  // How long a step that tears scripts down waits before it stops them, and how often it
  // stops them again while they still hold it up.
  std::chrono::milliseconds stop_scripts_interval{50};
  // How long the scripts' own teardown listeners (onDisable) may run before they are
  // stopped.
  std::chrono::milliseconds teardown_grace{2'000};
  // The same at the engine's end (Dispose), and how long a script it waits for gets to
  // return once stopped before it is left behind (one stuck inside an engine builtin
  // never looks at a stop), its extension saved disabled as at the run limit. Short: the
  // process's close, which must end within its exit deadline of 4 s (main.cc), still
  // sends its last analytics report after the engine (up to 2 s) and closes the log.
  std::chrono::milliseconds end_teardown_grace{1'000};
  std::chrono::milliseconds end_stopped_run_grace{400};
  // Each extension's isolate: reaching the limit stops its scripts and disables it. Its
  // array buffers, outside the heap, have the same bound (an allocation past it fails).
  size_t script_heap_limit = kScriptHeapLimit;
  // Each run of an extension's script: past it the run is stopped and the extension
  // disabled.
  std::chrono::milliseconds script_run_limit = kScriptRunLimit;
  // How long the holder of the engine's lock, waiting for a script it runs, gives that
  // script to return once it was stopped at a limit before leaving it behind: far more
  // than a stopped script takes to unwind (a heap at its limit collected once more), and
  // short, since every engine operation waits meanwhile.
  std::chrono::milliseconds stopped_run_grace{2'000};
  // How long a stopped script's thread may stay away (stuck inside an engine builtin)
  // before a warning names its extension: long past the microseconds a stopped script
  // ordinarily takes to return, short enough that the warning comes while the user still
  // wonders why a core is busy.
  std::chrono::milliseconds stranded_warning_after{5'000};
  // Every extension installer's (package downloads, remote reads).
  ExtensionInstallerOptions installer{};
};

}  // namespace kuv
