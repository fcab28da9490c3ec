// The timers module: the global functions setTimeout, setInterval, clearTimeout and
// clearInterval of every script, also callable by the platform under those bare names.
//
// A timer waits on the process's one timer queue; when it is due, its callback is
// called from the script's task queue, and an interval waits again only once the call
// has returned. Clearing wins over a wake-up: the callback is called only if the timer
// is still running once the script's engine lock is taken, so a timer cleared by the
// script never fires afterwards, even when it was already due.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kuv/modules/builtin_module.h"

namespace kuv {

std::shared_ptr<IModuleLoader> NewTimersModule(const ModuleLoaderEngine& engine,
                                               const ToggleLibraryModulePermissions& permissions);

class ModuleTimersLoader : public BuiltinModuleLoader {
 public:
  ModuleTimersLoader(const ModuleLoaderEngine& engine,
                     const ToggleLibraryModulePermissions& permissions);

 protected:
  std::shared_ptr<BuiltinModuleInstance> NewInstance(
      std::shared_ptr<ModuleContext> context,
      ToggleLibraryExtensionPermissions permissions) override;
};

class ScriptTimer;

class ModuleTimersInstance : public BuiltinModuleInstance,
                             public std::enable_shared_from_this<ModuleTimersInstance> {
 public:
  static const std::array<std::string_view, 4> kFunctionNames;

  using BuiltinModuleInstance::BuiltinModuleInstance;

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

 protected:
  void MakeResources(std::vector<util::Error>& errors) override;
  void Install() override;

 private:
  friend class ScriptTimer;

  void OnSet(bool once, std::string_view method, jsengine::FunctionCallbackInfo& info);
  void OnClear(std::string_view method, jsengine::FunctionCallbackInfo& info);

  // Gives the timer the next free id and keeps it under that id.
  util::Result<uint32_t> CreateSignal(const std::shared_ptr<ScriptTimer>& timer);
  // Stops the timer of `id`, when it still runs.
  void ClearSignal(uint32_t id);
  // Forgets `timer` once it has ended, unless its id was given out again meanwhile.
  void ForgetTimer(uint32_t id, const ScriptTimer* timer);

  mutable std::mutex mu_;  // guards signals_ and last_id_; never held across a call out
  std::unordered_map<uint32_t, std::shared_ptr<ScriptTimer>> signals_;
  uint32_t last_id_ = 0;
  size_t max_timers_ = kMaxRunningTimers;

  // setInterval, setTimeout, clearInterval, clearTimeout.
  std::array<jsengine::FunctionPtr, 4> functions_;
};

}  // namespace kuv
