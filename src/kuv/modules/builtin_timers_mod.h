// The timers module: the global functions setTimeout, setInterval, clearTimeout and
// clearInterval of every script, also callable by the platform under those bare names.
//
// A timer waits on the process's one timer queue; when it is due, its callback is
// called from the script's task queue, and an interval waits again only once the call
// has returned. Clearing wins over a wake-up: the callback is called only if the timer
// is still running once the script's engine lock is taken, so a timer cleared by the
// script never fires afterwards, even when it was already due.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kuv/modules/declared_module.h"
#include "kuv/modules/module_table.h"

namespace kuv {

std::shared_ptr<IModuleLoader> NewTimersModule(const ModuleLoaderEngine& engine,
                                               const ToggleLibraryModulePermissions& permissions);

class ScriptTimer;

class ModuleTimersInstance : public DeclaredModuleInstance<ModuleTimersInstance> {
 public:
  static const ModuleTable<ModuleTimersInstance>& Table();

  using DeclaredModuleInstance::DeclaredModuleInstance;

  // Stops every timer (each ends at its next wait), then takes the globals away.
  void Unload() override;

  // The timers still running.
  size_t RunningTimers() const;
  // Makes the next id follow `id`, to reach the end of the id range in tests.
  void SetLastTimerIdForTesting(uint32_t id);
  // Lowers the limit of running timers, to reach it in tests.
  void SetMaxTimersForTesting(size_t count);

  // A script that keeps more timers running is refused further ones.
  static constexpr size_t kMaxRunningTimers = 100'000;

 private:
  friend class ScriptTimer;

  util::Result<util::JsonValue> SetTimeout(const Method& method,
                                           const jsengine::FunctionCallbackInfo& info,
                                           const Method::Args& args);
  util::Result<util::JsonValue> SetInterval(const Method& method,
                                            const jsengine::FunctionCallbackInfo& info,
                                            const Method::Args& args);
  // Starts a timer that runs once or until it is cleared; its id is the answer.
  util::Result<util::JsonValue> Set(bool once, const Method& method,
                                    const jsengine::FunctionCallbackInfo& info,
                                    const Method::Args& args);
  util::Error Clear(const Method& method, const Method::Args& args);

  // Gives the timer the next free id and keeps it under that id.
  util::Result<uint32_t> CreateSignal(const std::shared_ptr<ScriptTimer>& timer);
  // Stops the timer of `id`, when it still runs.
  void ClearSignal(uint32_t id);
  // Forgets `timer` once it has ended, unless its id was given out again meanwhile.
  void ForgetTimer(uint32_t id, const ScriptTimer* timer);

  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  mutable std::mutex mu_;  // guards signals_ and last_id_; never held across a call out
  std::unordered_map<uint32_t, std::shared_ptr<ScriptTimer>> signals_;
  uint32_t last_id_ = 0;
  size_t max_timers_ = kMaxRunningTimers;
};

using ModuleTimersLoader = DeclaredModuleLoader<ModuleTimersInstance>;

}  // namespace kuv
