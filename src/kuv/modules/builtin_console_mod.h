// The console module: the usual console functions for scripts. Every line is written to
// the system's log behind the extension id and sent to the platform as a notice of the
// same name ("console.log"); the platform may send the same calls the other way.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kuv/modules/declared_module.h"
#include "kuv/modules/module_table.h"

namespace kuv {

std::shared_ptr<IModuleLoader> NewConsoleModule(const ModuleLoaderEngine& engine,
                                                const ToggleLibraryModulePermissions& permissions);

class ModuleConsoleInstance : public DeclaredModuleInstance<ModuleConsoleInstance> {
 public:
  // A caller that finds this many lines waiting waits for room: a script that logs
  // faster than the log takes it is slowed down, not buffered without bound.
  static constexpr size_t kMaxPendingLines = 10'000;

  static const ModuleTable<ModuleConsoleInstance>& Table();

  using DeclaredModuleInstance::DeclaredModuleInstance;

 private:
  enum class Level { kInfo, kWarn, kError };

  // A script's call: its arguments as text and as JSON.
  template <Level level>
  util::Error Log(const Method& method, const Method::Args& args);
  // The platform's call: its items as they came.
  template <Level level>
  Method::Answer LogFromPlatform(const Method& method, const RPCRequest& request);

  struct Line {
    std::string_view method;
    Level level;
    std::vector<std::string> texts;
    std::vector<util::JsonValue> items;
  };
  // Queues the line; a task of its own writes it and sends the notice, in call order.
  void StartLogging(Line line);
  // The logging task: writes every queued line until none is left.
  void DrainLines();
  void LogAndNotify(const Line& line) const;

  // The lines waiting for the logging task. Kept apart from the script's task queue:
  // the task never needs the script's engine lock, so a caller that waits for room
  // while it holds that lock cannot wait on itself.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex lines_mu_;
  std::condition_variable room_;
  std::vector<Line> lines_;
  bool draining_ = false;
};

using ModuleConsoleLoader = DeclaredModuleLoader<ModuleConsoleInstance>;

}  // namespace kuv
