// Modules for the engine's tests. Each installs `kuv.<id>` with `report(text)`, which
// adds "<extension>: <text>" to a shared call log, so that tests see what scripts did,
// `state()`, a promise of "enabled" or "disabled" that asks the engine from the
// script's task, and `later(fn)`, which calls `fn` from the script's task as a timer
// would.
// The module "runtime" also implements the lifecycle events: each call is logged as
// "<extension>: <event>" and fired into the script through an event object
// (`kuv.runtime.onEnable` and so on), which also sends the platform its notice.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kuv/api/module_loaders.h"
#include "support/fake_module_loader.h"

namespace kuv::enginetest {

class CallLog {
 public:
  void Add(std::string line);
  std::vector<std::string> Lines() const;
  // How many lines equal `line`.
  size_t Count(const std::string& line) const;
  // Waits until `line` is there; false when it is not in time.
  bool WaitFor(const std::string& line,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A module whose loader keeps module-wide grants like a built-in one and whose
// instances can be loaded into scripts.
class TestModuleLoader : public testsupport::FakeModuleLoader {
 public:
  TestModuleLoader(std::string id, ModuleManifest manifest, ToggleLibraryModulePermissions grants,
                   std::shared_ptr<CallLog> log);

  util::Result<std::shared_ptr<IModuleInstance>> Load(
      std::shared_ptr<ModuleContext> context,
      const ToggleLibraryExtensionPermissions& permissions) override;
  void Dispose() override;

 private:
  const std::string id_;
  const std::shared_ptr<CallLog> log_;
};

// The registry of the tests: "runtime" (lifecycle events, no permissions), "alpha"
// (the required "alpha.read", the revokable "alpha.write", and the revokable
// "alpha.stuck" whose revocation every instance refuses) and "beta" (no permissions).
// Each construction of a loader is logged as "construct <id>".
ModuleLoaders MakeTestModuleLoaders(std::shared_ptr<CallLog> log);

}  // namespace kuv::enginetest
