// The console module: the usual console functions for scripts. Every line is written to
// the system's log behind the extension id and sent to the platform as a notice of the
// same name ("console.log"); the platform may send the same calls the other way.
#pragma once

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuv/modules/builtin_module.h"

namespace kuv {

std::shared_ptr<IModuleLoader> NewConsoleModule(const ModuleLoaderEngine& engine,
                                                const ToggleLibraryModulePermissions& permissions);

class ModuleConsoleLoader : public BuiltinModuleLoader {
 public:
  ModuleConsoleLoader(const ModuleLoaderEngine& engine,
                      const ToggleLibraryModulePermissions& permissions);

 protected:
  std::shared_ptr<BuiltinModuleInstance> NewInstance(
      std::shared_ptr<ModuleContext> context,
      ToggleLibraryExtensionPermissions permissions) override;
};

class ModuleConsoleInstance : public BuiltinModuleInstance,
                              public std::enable_shared_from_this<ModuleConsoleInstance> {
 public:
  enum class Level { kInfo, kWarn, kError };
  struct Method {
    std::string_view name;    // the script function, "log"
    std::string_view method;  // its call and notice name, "console.log"
    Level level;
  };
  static const std::array<Method, 7> kMethods;

  // A caller that finds this many lines waiting waits for room: a script that logs
  // faster than the log takes it is slowed down, not buffered without bound.
  static constexpr size_t kMaxPendingLines = 10'000;

  using BuiltinModuleInstance::BuiltinModuleInstance;

  void Unload() override;

 protected:
  void MakeResources(std::vector<util::Error>& errors) override;
  void Install() override;

 private:
  void OnCall(const Method& method, jsengine::FunctionCallbackInfo& info);
  // The platform's call: its items as they came.
  util::Result<std::optional<util::JsonValue>> OnPlatformCall(
      const Method& method, const std::vector<util::JsonValue>& params);
  struct Line {
    const Method* method;
    std::vector<std::string> texts;
    std::vector<util::JsonValue> items;
  };
  // Queues the line; a task of its own writes it and sends the notice, in call order.
  void StartLogging(const Method& method, std::vector<std::string> texts,
                    std::vector<util::JsonValue> items);
  // The logging task: writes every queued line until none is left.
  void DrainLines();
  void LogAndNotify(const Line& line) const;

  jsengine::ObjectPtr object_;
  std::array<jsengine::FunctionPtr, 7> functions_;

  // The lines waiting for the logging task. Kept apart from the script's task queue:
  // the task never needs the script's engine lock, so a caller that waits for room
  // while it holds that lock cannot wait on itself.
  std::mutex lines_mu_;
  std::condition_variable room_;
  std::vector<Line> lines_;
  bool draining_ = false;
};

}  // namespace kuv
