// The console module: the usual console functions for scripts. Every line is written to
// the system's log behind the extension id and sent to the platform as a notice of the
// same name ("console.log"); the platform may send the same calls the other way.
#pragma once

#include <chrono>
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
  // A caller that finds this many lines waiting makes room before it adds its own: a
  // script that logs faster than the log takes it is slowed down, not buffered without
  // bound. When no one writes the lines out (the drain task may wait for a thread of the
  // script pool, whose threads may all wait for the engine lock this caller holds), the
  // caller writes them out itself.
  static constexpr size_t kMaxPendingLines = 10'000;
  // How long a caller waits for another thread's writing to make room. Past it its line
  // is dropped, and so is every line that finds no room until the next batch is taken;
  // their count is logged after that batch. The caller may hold the engine lock, and
  // the writer may be held up by the log's own output (a standard error no one reads):
  // a script then loses lines rather than holding the engine.
  static constexpr std::chrono::milliseconds kMaxRoomWait{2'000};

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
  // Under lines_mu_: room for one more line, made as kMaxPendingLines says; false when
  // the line is to be dropped.
  bool MakeRoomLocked(std::unique_lock<std::mutex>& lock);
  // Under lines_mu_, when no one else writes: takes the queued lines and writes them
  // out with the lock let go. One writer at a time keeps the lines in call order.
  void WriteOutLocked(std::unique_lock<std::mutex>& lock);
  // The logging task: writes every queued line until none is left.
  void DrainLines();
  void LogAndNotify(const Line& line) const;

  // The lines waiting for the logging task. Kept apart from the script's task queue:
  // the task never needs the script's engine lock, so a caller that waits for room
  // while it holds that lock cannot wait on itself.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex lines_mu_;
  // Room for lines, or the end of a writer's batch.
  std::condition_variable room_;
  std::vector<Line> lines_;
  // A logging task is posted or runs.
  bool draining_ = false;
  // A thread writes a batch out.
  bool writing_ = false;
  // A wait for room ran out: lines that find no room are dropped at once until the next
  // batch is taken.
  bool dropping_ = false;
  size_t dropped_ = 0;
};

using ModuleConsoleLoader = DeclaredModuleLoader<ModuleConsoleInstance>;

}  // namespace kuv
