#include "kuv/modules/builtin_runtime_mod.h"

#include <fmt/format.h>

#include <utility>

#include "jsengine/convert/value_conversion.h"
#include "jsengine/function_callback_info.h"
#include "jsengine/object.h"
#include "jsengine/value.h"
#include "kuv/api/errors.h"
#include "util/version.h"
#include "util/worker_pool.h"

namespace kuv {

namespace {

const BuiltinModuleDescription kRuntimeDescription{
    .id = "runtime",
    .name = "Runtime",
    .version = "1.2.2",
    .description = "Manages extension lifecycle",
    .permissions = {{"reload", "Allows extension to reload itself"}},
};

constexpr std::string_view kReloadPermission = "reload";

enum Function : size_t {
  kGetManifest,
  kGetPlatformInfo,
  kReload,
  kRequestUpdateCheck,
  kGetModules,
  kGetPermissions,
  kSendMessage,
};

util::Error NotEnoughArguments() { return util::NewError("not enough arguments"); }

util::Result<std::optional<util::JsonValue>> AnswerWith(util::Result<util::JsonValue> value) {
  if (!value.ok()) return value.error();
  return std::optional<util::JsonValue>(std::move(*value));
}

}  // namespace

const std::array<std::string_view, 7> ModuleRuntimeInstance::kFunctionNames{
    "getManifest", "getPlatformInfo", "reload",      "requestUpdateCheck",
    "getModules",  "getPermissions",  "sendMessage",
};

const std::array<std::string_view, ModuleRuntimeInstance::kEventCount>
    ModuleRuntimeInstance::kEventNames{
        "onInstall",         "onUninstall",       "onEnable",           "onDisable",
        "onUpdateAvailable", "onPermissionGrant", "onPermissionRevoke", "onModuleLoad",
        "onModuleUnload",    "onExtensionClick",  "onMessage",
    };

std::shared_ptr<IModuleLoader> NewRuntimeModule(const ModuleLoaderEngine& engine,
                                                const ToggleLibraryModulePermissions& permissions) {
  return std::make_shared<ModuleRuntimeLoader>(engine, permissions);
}

ModuleRuntimeLoader::ModuleRuntimeLoader(const ModuleLoaderEngine& engine,
                                         const ToggleLibraryModulePermissions& permissions)
    : BuiltinModuleLoader(engine, kRuntimeDescription, permissions) {}

std::shared_ptr<BuiltinModuleInstance> ModuleRuntimeLoader::NewInstance(
    std::shared_ptr<ModuleContext> context, ToggleLibraryExtensionPermissions permissions) {
  return std::make_shared<ModuleRuntimeInstance>(std::move(context), shared_from_this(),
                                                 std::move(permissions));
}

std::string ModuleRuntimeInstance::MethodOf(std::string_view name) {
  return fmt::format("kuv.runtime.{}", name);
}

void ModuleRuntimeInstance::MakeResources(std::vector<util::Error>& errors) {
  ModuleContext& ctx = *context();
  object_ = ctx.NewObject(errors);
  const std::weak_ptr<ModuleRuntimeInstance> weak = weak_from_this();
  for (size_t i = 0; i < kFunctionNames.size(); ++i) {
    functions_[i] = ctx.NewFunction(kFunctionNames[i], errors, object_,
                                    [weak, i](jsengine::FunctionCallbackInfo& info) {
                                      if (auto self = weak.lock()) self->OnCall(i, info);
                                    });
  }
  for (size_t i = 0; i < kEventNames.size(); ++i) {
    events_[i] = ctx.NewModuleHandler(kEventNames[i], errors, object_, MethodOf(kEventNames[i]));
  }
}

void ModuleRuntimeInstance::Install() {
  ModuleContext& ctx = *context();
  ctx.kuv()->SetProperty(ctx.context(), "runtime", object_);
  RegisterPlatformHandlers();
}

void ModuleRuntimeInstance::RegisterPlatformHandlers() {
  ModuleContext& ctx = *context();
  const std::weak_ptr<ModuleRuntimeInstance> weak = weak_from_this();
  // Each handler reaches the instance only while it lives.
  const auto route = [weak](auto member) {
    return [weak, member](const std::vector<util::JsonValue>& params) -> Answer {
      if (auto self = weak.lock()) return member(*self, params);
      return std::optional<util::JsonValue>();
    };
  };
  ctx.RegisterRPC(
      MethodOf("onExtensionClick.dispatch"),
      route([](ModuleRuntimeInstance& self, const std::vector<util::JsonValue>& params) {
        return self.OnExtensionClick(params);
      }));
  ctx.RegisterRPC(
      MethodOf("onMessage.dispatch"),
      route([](ModuleRuntimeInstance& self, const std::vector<util::JsonValue>& params) {
        return self.events_[kOnMessage]->InvokeJSON(params);
      }));
  ctx.RegisterRPC(MethodOf("getManifest"),
                  route([](ModuleRuntimeInstance& self, const std::vector<util::JsonValue>&) {
                    return AnswerWith(self.QueryManifest());
                  }));
  ctx.RegisterRPC(MethodOf("getPlatformInfo"),
                  route([](ModuleRuntimeInstance&, const std::vector<util::JsonValue>&) {
                    return AnswerWith(PlatformInfo());
                  }));
  ctx.RegisterRPC(MethodOf("reload"), route([](ModuleRuntimeInstance& self,
                                               const std::vector<util::JsonValue>&) -> Answer {
                    if (util::Error err = self.CheckReload()) return err;
                    // The reload rebuilds this very script; it runs after the answer.
                    self.StartReload();
                    return std::optional<util::JsonValue>();
                  }));
  ctx.RegisterRPC(MethodOf("requestUpdateCheck"),
                  route([](ModuleRuntimeInstance& self, const std::vector<util::JsonValue>&) {
                    return AnswerWith(self.QueryUpdateCheck());
                  }));
  ctx.RegisterRPC(MethodOf("getModules"),
                  route([](ModuleRuntimeInstance& self, const std::vector<util::JsonValue>&) {
                    return AnswerWith(self.QueryModules());
                  }));
  ctx.RegisterRPC(MethodOf("getPermissions"),
                  route([](ModuleRuntimeInstance& self, const std::vector<util::JsonValue>&) {
                    return AnswerWith(self.QueryPermissions());
                  }));
  ctx.RegisterRPC(
      MethodOf("sendMessage"),
      route([](ModuleRuntimeInstance& self, const std::vector<util::JsonValue>& params) -> Answer {
        if (params.empty()) return NotEnoughArguments();
        self.DispatchMessage(params.front());
        return std::optional<util::JsonValue>();
      }));
}

void ModuleRuntimeInstance::Unload() {
  unloaded_ = true;
  ModuleContext& ctx = *context();
  for (std::string_view method :
       {"onExtensionClick.dispatch", "onMessage.dispatch", "getManifest", "getPlatformInfo",
        "reload", "requestUpdateCheck", "getModules", "getPermissions", "sendMessage"}) {
    ctx.UnregisterRPC(MethodOf(method));
  }
  ctx.kuv()->DeleteProperty(ctx.context(), "runtime");
  ModuleContext::DisposeObject(object_);
  for (const jsengine::FunctionPtr& function : functions_) ModuleContext::DisposeFunction(function);
  for (const std::shared_ptr<EventHandler>& event : events_) ModuleContext::DisposeHandler(event);
}

void ModuleRuntimeInstance::OnCall(size_t function, jsengine::FunctionCallbackInfo& info) {
  ModuleContext& ctx = *context();
  const std::string method = MethodOf(kFunctionNames[function]);
  // The work holds the instance: a script may still wait for its answer when the
  // module is unloaded, and the answer then fails quietly on the released handles.
  const std::shared_ptr<ModuleRuntimeInstance> self = shared_from_this();
  const auto produce = [self](util::Result<util::JsonValue> (ModuleRuntimeInstance::*query)()
                                  const) -> ValueProducer {
    return [self, query](const std::vector<jsengine::ValuePtr>&) { return ((*self).*query)(); };
  };
  switch (function) {
    case kGetManifest:
      ctx.FunctionResolve(method, info, produce(&ModuleRuntimeInstance::QueryManifest));
      return;
    case kGetPlatformInfo:
      ctx.FunctionResolve(method, info, [](const std::vector<jsengine::ValuePtr>&) {
        return util::Result<util::JsonValue>(PlatformInfo());
      });
      return;
    case kReload:
      ctx.FunctionResolveUndefined(
          method, info,
          [self](const std::vector<jsengine::ValuePtr>&) { return self->CheckReload(); },
          [self] { self->StartReload(); });
      return;
    case kRequestUpdateCheck:
      ctx.FunctionResolve(method, info, produce(&ModuleRuntimeInstance::QueryUpdateCheck));
      return;
    case kGetModules:
      ctx.FunctionResolve(method, info, produce(&ModuleRuntimeInstance::QueryModules));
      return;
    case kGetPermissions:
      ctx.FunctionResolve(method, info, produce(&ModuleRuntimeInstance::QueryPermissions));
      return;
    case kSendMessage:
      ctx.FunctionResolveUndefined(
          method, info,
          [self](const std::vector<jsengine::ValuePtr>& args) -> util::Error {
            if (args.empty()) return NotEnoughArguments();
            // Values JSON has no form for (undefined, functions, symbols) are sent as null.
            util::Result<std::string> message =
                utilv8::ConvertV8ToJSON(self->context()->context(), args.front());
            if (!message.ok()) return util::Wrap(message.error(), "failed to convert message");
            self->DispatchMessage(util::JsonValue::Raw(std::move(*message)));
            return util::Error();
          },
          nullptr);
      return;
  }
}

IEngine* ModuleRuntimeInstance::Engine() const {
  if (IEngine* engine = context()->engine()) return engine;
  return loader().engine().engine;
}

util::Result<util::JsonValue> ModuleRuntimeInstance::QueryManifest() const {
  IEngine* engine = Engine();
  if (!engine) return util::NewError("failed to get manifest: no engine");
  util::Result<ExtensionManifest> manifest =
      engine->ExtensionGetManifest(context()->extension_id());
  if (!manifest.ok()) return util::Wrap(manifest.error(), "failed to get manifest");
  return ToJSON(*manifest);
}

util::Result<util::JsonValue> ModuleRuntimeInstance::QueryUpdateCheck() const {
  IEngine* engine = Engine();
  if (!engine) return util::NewError("failed to check for updates: no engine");
  util::Result<Page<ExtensionUpdate>> updates =
      engine->ExtensionGetUpdates(context()->extension_id(), 1, 0);
  if (!updates.ok()) return util::Wrap(updates.error(), "failed to check for updates");
  util::JsonValue answer(util::JsonValue::Object{});
  // Only a version above the installed one is an update; the store may list the
  // installed version itself.
  const std::string& installed = context()->manifest().version;
  if (!updates->list.empty() && util::VersionLessThan(installed, updates->list.front().version)) {
    answer.Set("status", "update_available");
    answer.Set("details", ToJSON(updates->list.front()));
  } else {
    answer.Set("status", "no_update");
  }
  return answer;
}

util::Result<util::JsonValue> ModuleRuntimeInstance::QueryModules() const {
  IEngine* engine = Engine();
  if (!engine) return util::NewError("failed to get extension modules: no engine");
  util::Result<ToggleInfoExtensionModules> modules =
      engine->ExtensionGetModules(context()->extension_id());
  if (!modules.ok()) return util::Wrap(modules.error(), "failed to get extension modules");
  return ToJSON(*modules);
}

util::Result<util::JsonValue> ModuleRuntimeInstance::QueryPermissions() const {
  IEngine* engine = Engine();
  if (!engine) return util::NewError("failed to get extension permissions: no engine");
  util::Result<ToggleInfoExtensionPermissionsAllModules> permissions =
      engine->ExtensionGetPermissions(context()->extension_id());
  if (!permissions.ok())
    return util::Wrap(permissions.error(), "failed to get extension permissions");
  return ToJSON(*permissions);
}

util::JsonValue ModuleRuntimeInstance::PlatformInfo() {
  return util::JsonValue(util::JsonValue::Object{{"os", kRuntimeOS}, {"arch", kRuntimeArch}});
}

util::Error ModuleRuntimeInstance::CheckReload() const {
  if (IsGranted(permissions(), context()->manifest(), "runtime", kReloadPermission)) {
    return util::Error();
  }
  return ErrorModuleNoPermission(kReloadPermission);
}

void ModuleRuntimeInstance::StartReload() const {
  // Not on the script's own queue: the reload disposes this script, and whatever waits
  // for the script's tasks to end must not wait for the task that disposes it.
  ScriptWorkerPool().Post([self = shared_from_this()] { self->Reload(); });
}

void ModuleRuntimeInstance::Reload() const {
  IEngine* engine = Engine();
  const util::Error err =
      engine ? engine->ExtensionReload(context()->extension_id()) : util::NewError("no engine");
  if (err && context()->logger()) context()->logger()->Err(util::Wrap(err, "failed to reload"));
}

void ModuleRuntimeInstance::DispatchMessage(util::JsonValue message) {
  FireAny(kOnMessage,
          {util::JsonValue(util::JsonValue::Object{{"extension", context()->extension_id()}}),
           std::move(message)});
}

ModuleRuntimeInstance::Answer ModuleRuntimeInstance::OnExtensionClick(
    const std::vector<util::JsonValue>& params) {
  if (const auto& analytics = loader().engine().analytics) {
    analytics->Event(analytics::Event{
        .id = "control.kuv.runtime.extension_click",
        .properties = {{"extension", util::JsonValue(context()->extension_id())}},
    });
  }
  return events_[kOnExtensionClick]->InvokeJSON(params);
}

void ModuleRuntimeInstance::Fire(Event event) {
  if (events_[event] && !unloaded_) events_[event]->Dispatch();
}

void ModuleRuntimeInstance::FireAny(Event event, std::vector<util::JsonValue> values) {
  if (events_[event] && !unloaded_) events_[event]->DispatchAny(values);
}

void ModuleRuntimeInstance::InvokeInstall() { Fire(kOnInstall); }
void ModuleRuntimeInstance::InvokeUninstall() { Fire(kOnUninstall); }
void ModuleRuntimeInstance::InvokeEnable() { Fire(kOnEnable); }
void ModuleRuntimeInstance::InvokeDisable() { Fire(kOnDisable); }

void ModuleRuntimeInstance::InvokeUpdateAvailable(const ExtensionUpdate& update) {
  FireAny(kOnUpdateAvailable, {ToJSON(update)});
}

namespace {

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
  FireAny(kOnModuleLoad, {ToJSON(module)});
}

void ModuleRuntimeInstance::InvokeModuleUnload(const ModuleState& module) {
  FireAny(kOnModuleUnload, {ToJSON(module)});
}

}  // namespace kuv
