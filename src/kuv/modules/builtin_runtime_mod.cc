/*
 * Lets a script ask about its own extension, reload it, check for updates and exchange messages,
 * and delivers the extension's lifecycle events to the script's listeners. The table binds each
 * script name to its handler, and most handlers ask the engine by extension id and turn the result
 * into JSON. Events go out through Fire, FireAny or DispatchMessage, which stop once unloaded_ is
 * set. Reload and the update check finish outside the call that started them, so they hold what
 * they need themselves.
 */
#include "kuv/modules/builtin_runtime_mod.h"

#include <fmt/format.h>

#include <utility>

#include "jsengine/convert/value_conversion.h"
#include "jsengine/value.h"
#include "kuv/api/errors.h"
#include "util/version.h"

namespace kuv {

namespace {

// Used both where the table declares the permission and where CheckReload looks for it, so the two
// cannot drift apart.
constexpr std::string_view kReloadPermission = "reload";

util::Error NotEnoughArguments() { return util::NewError("not enough arguments"); }

}  // namespace

std::shared_ptr<IModuleLoader> NewRuntimeModule(const ModuleLoaderEngine& engine,
                                                const ToggleLibraryModulePermissions& permissions) {
  return NewDeclaredModule<ModuleRuntimeInstance>(engine, permissions);
}

const ModuleTable<ModuleRuntimeInstance>& ModuleRuntimeInstance::Table() {
  using R = ModuleRuntimeInstance;
  // Every function answers through a promise, its work on a task; the platform may make
  // the same calls.
  constexpr auto query = [](std::string_view name, std::string_view method, auto resolves) {
    return Method{
        .name = name,
        .method = method,
        .answer = CallAnswer::kResolves,
        .resolves = resolves,
        .platform = PlatformCall::kSameHandler,
    };
  };
  static constexpr Method kMethods[] = {
      query("getManifest", "kuv.runtime.getManifest", &R::QueryManifest),
      query("getPlatformInfo", "kuv.runtime.getPlatformInfo", &R::QueryPlatformInfo),
      // The reload rebuilds this very script: it starts once the caller has its answer.
      {.name = "reload",
       .method = "kuv.runtime.reload",
       .answer = CallAnswer::kResolvesUndefined,
       .check = &R::CheckReload,
       .then = &R::StartReload,
       .platform = PlatformCall::kSameHandler},
      // The check waits for the update server: the script's other work, and the
      // platform's other messages, go on meanwhile; calls share the extension's check
      // under way.
      {.name = "requestUpdateCheck",
       .method = "kuv.runtime.requestUpdateCheck",
       .answer = CallAnswer::kResolves,
       .resolves_later = &R::RequestUpdateCheck,
       .platform = PlatformCall::kSameHandler},
      query("getModules", "kuv.runtime.getModules", &R::QueryModules),
      query("getPermissions", "kuv.runtime.getPermissions", &R::QueryPermissions),
      {.name = "sendMessage",
       .method = "kuv.runtime.sendMessage",
       .answer = CallAnswer::kResolvesUndefined,
       .run = &R::SendMessage,
       .platform = PlatformCall::kOwnHandler,
       .reach = PlatformReach::kEveryScript,
       .on_platform = &R::SendMessageFromPlatform},
  };
#ifndef KUV_SANITIZE  // see ModuleMethodsAreComplete
  static_assert(ModuleMethodsAreComplete<ModuleRuntimeInstance>(kMethods));
#endif
  // The engine fires the lifecycle events; the platform fires the last two.
  static constexpr ModuleEvent<R> kEvents[] = {
      {.name = "onInstall"},
      {.name = "onUninstall"},
      {.name = "onEnable"},
      {.name = "onDisable"},
      {.name = "onUpdateAvailable"},
      {.name = "onPermissionGrant"},
      {.name = "onPermissionRevoke"},
      {.name = "onModuleLoad"},
      {.name = "onModuleUnload"},
      {.name = "onExtensionClick",
       .platform_fires = true,
       .before_dispatch = &R::ReportExtensionClick},
      {.name = "onMessage", .platform_fires = true},
  };
  // Events are looked up by position, so this array must follow the order of the index constants.
  // The asserts pin the count and the last two entries; a change among the lifecycle events has to
  // be matched in the constants by hand.
  static_assert(std::size(kEvents) == kEventCount);
  static_assert(kEvents[kOnExtensionClick].name == "onExtensionClick");
  static_assert(kEvents[kOnMessage].name == "onMessage");
  static const ModuleTable<ModuleRuntimeInstance> table{
      .description =
          {
              .id = "runtime",
              .name = "Runtime",
              .version = "1.2.2",
              .description = "Manages extension lifecycle",
              .permissions = {{kReloadPermission, "Allows extension to reload itself"}},
          },
      .placement = ModulePlacement::kKuvProperty,
      .methods = kMethods,
      .events = kEvents,
  };
  return table;
}

void ModuleRuntimeInstance::Unload() {
  // Set before the base class takes the events away, so that no new dispatch starts while that
  // goes on.
  unloaded_ = true;
  DeclaredModuleInstance::Unload();
}

// Only the first argument is the message; further ones are ignored. A call with no argument is an
// error, while an explicit undefined counts as an argument and is sent as null.
util::Error ModuleRuntimeInstance::SendMessage(const Method&, const Method::Args& args) {
  if (args.empty()) return NotEnoughArguments();
  // Values JSON has no form for (undefined, functions, symbols) are sent as null.
  util::Result<std::string> message = utilv8::ConvertV8ToJSON(context()->context(), args.front());
  if (!message.ok()) return util::Wrap(message.error(), "failed to convert message");
  // The text is already JSON, so it is wrapped as raw JSON instead of being encoded a second time
  // as a string.
  DispatchMessage(util::JsonValue::Raw(std::move(*message)), /*notify_platform=*/true);
  return util::Error();
}

ModuleRuntimeInstance::Method::Answer ModuleRuntimeInstance::SendMessageFromPlatform(
    const Method&, const RPCRequest& request) {
  // The message is the extension's: every script's listeners hear it, and the first
  // script answers and tells the platform.
  if (request.params.empty()) {
    // Each script of the extension gets the same empty request, so the others stay silent and the
    // error is reported once, by the first.
    if (!request.first) return std::optional<util::JsonValue>();
    return NotEnoughArguments();
  }
  // The first flag doubles as the choice to notify: with three scripts, the listeners of all three
  // run and the platform is told once.
  DispatchMessage(request.params.front(), request.first);
  return std::optional<util::JsonValue>();
}

// The context's own engine comes first and the one given to the loader is the fallback. Both may
// be null, so callers have to check the result.
IEngine* ModuleRuntimeInstance::Engine() const {
  if (IEngine* engine = context()->engine()) return engine;
  return loader().engine().engine;
}

// A missing engine and a failed lookup both come back as errors with the same opening words, so
// the script can tell which query failed.
util::Result<util::JsonValue> ModuleRuntimeInstance::QueryManifest() const {
  IEngine* engine = Engine();
  if (!engine) return util::NewError("failed to get manifest: no engine");
  util::Result<ExtensionManifest> manifest =
      engine->ExtensionGetManifest(context()->extension_id());
  if (!manifest.ok()) return util::Wrap(manifest.error(), "failed to get manifest");
  return ToJSON(*manifest);
}

namespace {

// What requestUpdateCheck answers for the installed version and the check's list.
util::Result<util::JsonValue> UpdateCheckAnswer(
    const std::string& installed, const util::Result<Page<ExtensionUpdate>>& updates) {
  // A failed check is passed on as an error, so the script does not mistake it for having no
  // update.
  if (!updates.ok()) return util::Wrap(updates.error(), "failed to check for updates");
  util::JsonValue answer(util::JsonValue::Object{});
  // Only a version above the installed one is an update; the store may list the
  // installed version itself.
  if (!updates->list.empty() && util::VersionLessThan(installed, updates->list.front().version)) {
    // Reached, for example, with 1.2.0 installed and 1.3.0 at the front of the list. Only the
    // front entry is compared and reported.
    answer.Set("status", "update_available");
    answer.Set("details", ToJSON(updates->list.front()));
  } else {
    // Covers an empty list as well as a front entry that is equal to or older than the installed
    // version; no details are set.
    answer.Set("status", "no_update");
  }
  return answer;
}

util::Error NoEngineForUpdates() {
  return util::NewError("failed to check for updates: no engine");
}

}  // namespace

// Returns without waiting for the result. The promise is settled here only when there is no
// engine, and otherwise from the callback given to the engine.
void ModuleRuntimeInstance::RequestUpdateCheck(ValueSettle settle) const {
  IEngine* engine = Engine();
  if (!engine) {
    settle(NoEngineForUpdates());
    return;
  }
  // The callback owns a copy of the installed version and the settle function and does not capture
  // this instance, so it can still run after the script is gone.
  engine->ExtensionRequestUpdates(
      context()->extension_id(), 1, 0,
      [installed = context()->manifest().version,
       settle = std::move(settle)](const util::Result<Page<ExtensionUpdate>>& updates) {
        settle(UpdateCheckAnswer(installed, updates));
      });
}

util::Result<util::JsonValue> ModuleRuntimeInstance::QueryModules() const {
  IEngine* engine = Engine();
  if (!engine) return util::NewError("failed to get extension modules: no engine");
  util::Result<ToggleInfoExtensionModules> modules =
      engine->ExtensionGetModules(context()->extension_id());
  if (!modules.ok()) return util::Wrap(modules.error(), "failed to get extension modules");
  return ToJSON(*modules);
}

// Asks the engine for the extension's permissions over all modules, whereas CheckReload reads only
// the list this instance holds for its own module.
util::Result<util::JsonValue> ModuleRuntimeInstance::QueryPermissions() const {
  IEngine* engine = Engine();
  if (!engine) return util::NewError("failed to get extension permissions: no engine");
  util::Result<ToggleInfoExtensionPermissionsAllModules> permissions =
      engine->ExtensionGetPermissions(context()->extension_id());
  if (!permissions.ok())
    return util::Wrap(permissions.error(), "failed to get extension permissions");
  return ToJSON(*permissions);
}

// Needs no engine and has no failing path, unlike the other queries.
util::Result<util::JsonValue> ModuleRuntimeInstance::QueryPlatformInfo() const {
  return util::JsonValue(util::JsonValue::Object{{"os", kRuntimeOS}, {"arch", kRuntimeArch}});
}

util::Error ModuleRuntimeInstance::CheckReload() const {
  // The list is copied afresh at each call, so a grant or revocation made while the script runs
  // counts from the next reload request.
  if (IsGranted(permissions(), context()->manifest(), "runtime", kReloadPermission)) {
    return util::Error();
  }
  return ErrorModuleNoPermission(kReloadPermission);
}

// The task shares ownership of this instance, which therefore stays valid until Reload returns,
// even though the script it belongs to is disposed on the way.
void ModuleRuntimeInstance::StartReload() const {
  // Not on the script's own queue: the reload disposes this script, and whatever waits
  // for the script's tasks to end must not wait for the task that disposes it. Counted
  // as the engine's work: one that starts after the engine's disposal began would reach
  // an engine that is gone, or going.
  context()->PostEngineWork([self = shared_from_this()](bool engine_closed) {
    // When the engine has closed, the request is dropped without a log entry.
    if (!engine_closed) self->Reload();
  });
}

void ModuleRuntimeInstance::Reload() const {
  IEngine* engine = Engine();
  const util::Error err =
      engine ? engine->ExtensionReload(context()->extension_id()) : util::NewError("no engine");
  // The caller had its answer before the reload began, so a failure can no longer reach the script
  // and goes to the log, if there is one.
  if (err && context()->logger()) context()->logger()->Err(util::Wrap(err, "failed to reload"));
}

// Listeners receive two values, first an object naming the extension and then the message itself.
void ModuleRuntimeInstance::DispatchMessage(util::JsonValue message, bool notify_platform) {
  std::vector<util::JsonValue> values = {
      util::JsonValue(util::JsonValue::Object{{"extension", context()->extension_id()}}),
      std::move(message)};
  if (notify_platform) {
    // FireAny makes the same checks for a missing event and an unloaded script as the branch
    // below.
    FireAny(kOnMessage, std::move(values));
  } else if (event(kOnMessage) && !unloaded_) {
    // Reaches this script's listeners only. Going through FireAny here would have every script of
    // the extension notify the platform of the same message.
    event(kOnMessage)->DispatchAnyToListeners(values);
  }
}

// Runs before the click event is dispatched, as the table sets it. Analytics is optional, and
// without it the click goes uncounted while this hook simply returns.
void ModuleRuntimeInstance::ReportExtensionClick() const {
  if (const auto& analytics = loader().engine().analytics) {
    analytics->Event(analytics::Event{
        .id = "control.kuv.runtime.extension_click",
        .properties = {{"extension", util::JsonValue(context()->extension_id())}},
    });
  }
}

// An event can be missing, and a lifecycle call may still come in after Unload; in either case the
// call does nothing. Used for events that carry no values.
void ModuleRuntimeInstance::Fire(EventIndex index) {
  if (event(index) && !unloaded_) event(index)->Dispatch();
}

void ModuleRuntimeInstance::FireAny(EventIndex index, std::vector<util::JsonValue> values) {
  if (event(index) && !unloaded_) event(index)->DispatchAny(values);
}

void ModuleRuntimeInstance::InvokeInstall() { Fire(kOnInstall); }
void ModuleRuntimeInstance::InvokeUninstall() { Fire(kOnUninstall); }
void ModuleRuntimeInstance::InvokeEnable() { Fire(kOnEnable); }
void ModuleRuntimeInstance::InvokeDisable() { Fire(kOnDisable); }

void ModuleRuntimeInstance::InvokeUpdateAvailable(const ExtensionUpdate& update) {
  FireAny(kOnUpdateAvailable, {ToJSON(update)});
}

namespace {

// Grant and revoke share this form, so one listener can read both, for example {"module":
// "runtime", "permission": "reload"}.
util::JsonValue PermissionEvent(const std::string& module_id, const std::string& permission) {
  return util::JsonValue(
      util::JsonValue::Object{{"module", module_id}, {"permission", permission}});
}

}  // namespace

void ModuleRuntimeInstance::InvokePermissionGrant(const std::string& module_id,
                                                  const std::string& permission) {
  FireAny(kOnPermissionGrant, {PermissionEvent(module_id, permission)});
}

void ModuleRuntimeInstance::InvokePermissionRevoke(const std::string& module_id,
                                                   const std::string& permission) {
  FireAny(kOnPermissionRevoke, {PermissionEvent(module_id, permission)});
}

void ModuleRuntimeInstance::InvokeModuleLoad(const ModuleState& module) {
  // Listeners get the module's state as their single value, in the same form for loading and
  // unloading.
  FireAny(kOnModuleLoad, {ToJSON(module)});
}

void ModuleRuntimeInstance::InvokeModuleUnload(const ModuleState& module) {
  FireAny(kOnModuleUnload, {ToJSON(module)});
}

// Goes through the events in index order and skips those that were not made, so it can be called
// even if some are missing.
void ModuleRuntimeInstance::SendPendingNotices() {
  for (size_t index = 0; index < kEventCount; ++index) {
    if (event(index)) event(index)->SendPendingNotice();
  }
}

}  // namespace kuv
