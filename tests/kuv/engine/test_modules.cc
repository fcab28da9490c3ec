/*
 * Provides script modules for engine tests that record what happens to them as text lines in one
 * shared list. A registered factory logs and builds a loader, the loader logs each load and builds
 * an instance, and the instance puts a script object on the context's kuv object until it is
 * unloaded. Script functions either log at once or go through the context's task queue when they
 * must reach the engine or call back into the script. Install has to run before events are fired,
 * since it creates the handlers that they are looked up in, and unloading disposes them again.
 */
#include "kuv/engine/test_modules.h"

#include <algorithm>
#include <map>
#include <thread>

#include "jsengine/jsengine.h"
#include "kuv/api/errors.h"
#include "kuv/api/runtime_events.h"
#include "kuv/script/event_handler.h"
#include "kuv/script/module_context.h"
#include "support/wait_until.h"

namespace kuv::enginetest {

// The lock lets one thread add a line while another counts or copies the list.
void CallLog::Add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

// Returns a copy, so the caller can walk it without the lock while other threads go on adding
// lines.
std::vector<std::string> CallLog::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

size_t CallLog::Count(const std::string& line) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
}

// Each look takes the lock inside Count and gives it back, so writers are not held up for the
// whole wait. Whole lines are compared, and a line logged before the call also counts, so Clear
// must come first when a fresh occurrence is wanted.
bool CallLog::WaitFor(const std::string& line, std::chrono::milliseconds timeout) const {
  return testsupport::WaitUntil([&] { return Count(line) != 0; }, timeout);
}

void CallLog::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

namespace {

// The script functions made here capture their own shared pointers to the context and the log
// instead of the instance, so a late call does not depend on the instance still existing.
class TestInstance : public IModuleInstance {
 public:
  TestInstance(std::shared_ptr<ModuleContext> context, std::shared_ptr<CallLog> log)
      : context_(std::move(context)), log_(std::move(log)) {}

  // Makes `kuv.<id>` with `report`; false when the engine refused.
  bool Install() {
    // All creation calls below append to this one list, which is checked once after the last of
    // them.
    std::vector<util::Error> errors;
    object_ = context_->NewObject(errors);
    report_ = context_->NewFunction(
        "report", errors, object_,
        [context = context_, log = log_](jsengine::FunctionCallbackInfo& info) {
          // An argument that cannot be fetched or converted leaves the text empty, and a line is
          // still logged, as "<extension>: ".
          util::Result<jsengine::ValuePtr> arg = info.Get(0);
          std::string text;
          if (arg.ok()) {
            util::Result<jsengine::ValuePtr> string = (*arg)->ToString(context->context());
            if (string.ok()) {
              // The text is copied out before the engine value behind it is disposed.
              text = (*string)->AsString();
              (*string)->Dispose();
            }
            (*arg)->Dispose();
          }
          log->Add(context->extension_id() + ": " + text);
        });
    // Reaches the engine from the script's task, as script functions that need it must.
    state_ = context_->NewFunction(
        "state", errors, object_, [context = context_](jsengine::FunctionCallbackInfo& info) {
          context->FunctionResolve(
              "state", info,
              [context](const std::vector<jsengine::ValuePtr>&) -> util::Result<util::JsonValue> {
                util::Result<ExtensionState> state =
                    context->engine()->ExtensionGetState(context->extension_id());
                if (!state.ok()) return state.error();
                return util::JsonValue(state->enabled ? "enabled" : "disabled");
              });
        });
    // Calls the given function from the script's task, off the engine's lock, as a
    // timer would.
    later_ = context_->NewFunction(
        "later", errors, object_, [context = context_](jsengine::FunctionCallbackInfo& info) {
          util::Result<jsengine::ValuePtr> arg = info.Get(0);
          if (!arg.ok()) return;
          // The cast yields a handle of its own, so the argument can be disposed at once while the
          // function is kept for the task.
          util::Result<jsengine::FunctionPtr> function = (*arg)->CastToFunction();
          (*arg)->Dispose();
          // Something other than a function is ignored: nothing is posted and nothing is logged.
          if (!function.ok()) return;
          // The task owns the function handle from here and disposes it after the single call,
          // whether or not that call succeeded.
          context->tasks()->Post([context, function = *function] {
            util::Result<jsengine::ValuePtr> result =
                function->Call(context->context(), context->global(), {});
            if (result.ok()) (*result)->Dispose();
            function->Dispose();
          });
        });
    // Runs before the error check so that a subclass's failures count too, and before the object
    // becomes visible to scripts.
    InstallMore(errors);
    if (!errors.empty()) return false;
    return context_->kuv()->SetProperty(context_->context(), context_->module_id(), object_);
  }

  ToggleInfoExtensionPermissions GetPermissions() const override { return {}; }
  util::Error Grant(const std::string& permission) override {
    log_->Add(context_->extension_id() + ": grant " + context_->module_id() + " " + permission);
    return {};
  }
  util::Error Revoke(const std::string& permission) override {
    // Refused before the log call, so a failed revocation leaves no "revoke" line.
    if (permission == "alpha.stuck") return util::NewError("stuck");
    log_->Add(context_->extension_id() + ": revoke " + context_->module_id() + " " + permission);
    return {};
  }
  // Goes in the reverse direction of Install: the subclass's handlers first, then the property
  // through which scripts find the object, then the functions, and last the object they were
  // created with.
  void Unload() override {
    log_->Add(context_->extension_id() + ": unload " + context_->module_id());
    UnloadMore();
    context_->kuv()->DeleteProperty(context_->context(), context_->module_id());
    ModuleContext::DisposeFunction(report_);
    ModuleContext::DisposeFunction(state_);
    ModuleContext::DisposeFunction(later_);
    ModuleContext::DisposeObject(object_);
  }

 protected:
  // Both hooks run while object_ exists: this one after the common functions are made, UnloadMore
  // before anything is disposed.
  virtual void InstallMore(std::vector<util::Error>&) {}
  virtual void UnloadMore() {}

  const std::shared_ptr<ModuleContext> context_;
  const std::shared_ptr<CallLog> log_;
  jsengine::ObjectPtr object_;
  jsengine::FunctionPtr report_;
  jsengine::FunctionPtr state_;
  jsengine::FunctionPtr later_;
};

// Turns each lifecycle call into a log line plus a dispatch to the script handler of that event.
class TestRuntimeInstance : public TestInstance, public IRuntimeEvents {
 public:
  using TestInstance::TestInstance;

  void InvokeInstall() override { Fire("onInstall"); }
  void InvokeUninstall() override { Fire("onUninstall"); }
  void InvokeEnable() override { Fire("onEnable"); }
  void InvokeDisable() override { Fire("onDisable"); }
  void InvokeUpdateAvailable(const ExtensionUpdate& update) override {
    // The log line carries the version, so the event name is passed separately for the lookup:
    // version "2.0" logs "onUpdateAvailable 2.0" but reaches the handler "onUpdateAvailable".
    Fire("onUpdateAvailable " + update.version, "onUpdateAvailable", {ToJSON(update)});
  }
  void InvokePermissionGrant(const std::string& module_id, const std::string& permission) override {
    Fire("onPermissionGrant " + module_id + " " + permission, "onPermissionGrant",
         {util::JsonValue(
             util::JsonValue::Object{{"module", module_id}, {"permission", permission}})});
  }
  void InvokePermissionRevoke(const std::string& module_id,
                              const std::string& permission) override {
    Fire("onPermissionRevoke " + module_id + " " + permission, "onPermissionRevoke",
         {util::JsonValue(
             util::JsonValue::Object{{"module", module_id}, {"permission", permission}})});
  }
  void InvokeModuleLoad(const ModuleState& module) override {
    Fire("onModuleLoad " + module.id, "onModuleLoad", {ToJSON(module)});
  }
  void InvokeModuleUnload(const ModuleState& module) override {
    Fire("onModuleUnload " + module.id, "onModuleUnload", {ToJSON(module)});
  }
  void SendPendingNotices() override {
    for (auto& [name, handler] : handlers_) handler->SendPendingNotice();
  }

 private:
  // These names are the keys of handlers_ and must equal the names given to Fire; an event absent
  // here would be logged but not dispatched.
  static constexpr const char* kEvents[] = {
      "onInstall",          "onUninstall",       "onEnable",
      "onDisable",          "onUpdateAvailable", "onPermissionGrant",
      "onPermissionRevoke", "onModuleLoad",      "onModuleUnload"};

  void InstallMore(std::vector<util::Error>& errors) override {
    for (const char* name : kEvents) {
      auto handler =
          context_->NewModuleHandler(name, errors, object_, std::string("kuv.runtime.") + name);
      // A handler that could not be made is left out, so the map holds no null pointers for Fire
      // to follow.
      if (handler) handlers_[name] = handler;
    }
  }
  void UnloadMore() override {
    for (auto& [name, handler] : handlers_) ModuleContext::DisposeHandler(handler);
    handlers_.clear();
  }

  // With the line alone, the line is also the event name and the handler is called without values.
  // With an event name, the values are passed along.
  void Fire(const std::string& line, const std::string& event = "",
            const std::vector<util::JsonValue>& values = {}) {
    log_->Add(context_->extension_id() + ": " + line);
    const auto handler = handlers_.find(event.empty() ? line : event);
    // The line is already logged here, so an event without a handler, for example after unloading
    // has emptied the map, still shows in the log.
    if (handler == handlers_.end()) return;
    if (event.empty()) {
      handler->second->Dispatch();
    } else {
      handler->second->DispatchAny(values);
    }
  }

  std::map<std::string, std::shared_ptr<EventHandler>> handlers_;
};

}  // namespace

// The base class is initialized first and gets a copy of the id, which is why only the later id_
// may move from it.
TestModuleLoader::TestModuleLoader(std::string id, ModuleManifest manifest,
                                   ToggleLibraryModulePermissions grants,
                                   std::shared_ptr<CallLog> log)
    : FakeModuleLoader(id, std::move(manifest), std::move(grants)),
      id_(std::move(id)),
      log_(std::move(log)) {}

util::Result<std::shared_ptr<IModuleInstance>> TestModuleLoader::Load(
    std::shared_ptr<ModuleContext> context, const ToggleLibraryExtensionPermissions& permissions) {
  // Each permission brings its own leading space: two grants give "x: load alpha alpha.read
  // alpha.write", and none gives "x: load alpha" without a trailing blank.
  std::string granted;
  for (const std::string& permission : permissions) granted += " " + permission;
  log_->Add(context->extension_id() + ": load " + id_ + granted);
  std::shared_ptr<TestInstance> instance =
      id_ == "runtime" ? std::make_shared<TestRuntimeInstance>(context, log_)
                       : std::make_shared<TestInstance>(context, log_);
  // The "load" line was written before this point, so it marks an attempt and not a success.
  if (!instance->Install()) return util::NewError("failed to install the test module");
  return std::shared_ptr<IModuleInstance>(instance);
}

void TestModuleLoader::Dispose() { log_->Add("dispose loader " + id_); }

ModuleLoaders MakeTestModuleLoaders(std::shared_ptr<CallLog> log) {
  ModuleLoaders loaders;
  // The flag beside each permission is true for a revokable one and false for a required one.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, bool>>>> modules = {
      {"runtime", {}},
      {"alpha", {{"alpha.read", false}, {"alpha.write", true}, {"alpha.stuck", true}}},
      {"beta", {}},
  };
  for (const auto& [id, permissions] : modules) {
    ModuleManifest manifest = testsupport::MakeModuleManifest(id, permissions);
    // The factory captures copies, so it can run after this function has returned, and each run
    // logs its own "construct" line.
    loaders.Register(id, [id, manifest, log](const ModuleLoaderEngine&,
                                             const ToggleLibraryModulePermissions& grants) {
      log->Add("construct " + id);
      return std::make_shared<TestModuleLoader>(id, manifest, grants, log);
    });
  }
  return loaders;
}

}  // namespace kuv::enginetest
