#include "kuv/modules/forwarded_module.h"

#include <fmt/format.h>

#include <utility>

#include "jsengine/object.h"

namespace kuv {

ForwardedModuleLoader::ForwardedModuleLoader(const ModuleLoaderEngine& engine,
                                             const ForwardedModuleTable& table,
                                             const ToggleLibraryModulePermissions& permissions)
    : BuiltinModuleLoader(engine, table.description, permissions), table_(table) {}

std::shared_ptr<BuiltinModuleInstance> ForwardedModuleLoader::NewInstance(
    std::shared_ptr<ModuleContext> context, ToggleLibraryExtensionPermissions permissions) {
  return std::make_shared<ForwardedModuleInstance>(std::move(context), shared_from_this(),
                                                   std::move(permissions), table_);
}

std::shared_ptr<IModuleLoader> NewForwardedModule(
    const ForwardedModuleTable& table, const ModuleLoaderEngine& engine,
    const ToggleLibraryModulePermissions& permissions) {
  return std::make_shared<ForwardedModuleLoader>(engine, table, permissions);
}

ForwardedModuleInstance::ForwardedModuleInstance(std::shared_ptr<ModuleContext> context,
                                                 std::shared_ptr<BuiltinModuleLoader> loader,
                                                 ToggleLibraryExtensionPermissions permissions,
                                                 const ForwardedModuleTable& table)
    : BuiltinModuleInstance(std::move(context), std::move(loader), std::move(permissions)),
      table_(table),
      functions_(table.functions.size()),
      events_(table.events.size()) {}

std::string ForwardedModuleInstance::MethodOf(std::string_view name) const {
  return fmt::format("kuv.{}.{}", context()->module_id(), name);
}

void ForwardedModuleInstance::MakeResources(std::vector<util::Error>& errors) {
  ModuleContext& ctx = *context();
  // Without an object the functions and events are still made, only set on nothing,
  // so that every failure is reported at once.
  object_ = ctx.NewObject(errors);
  for (size_t i = 0; i < table_.functions.size(); ++i) {
    functions_[i] =
        ctx.NewFunctionRPC(table_.functions[i], MethodOf(table_.functions[i]), errors, object_);
  }
  for (size_t i = 0; i < table_.events.size(); ++i) {
    events_[i] =
        ctx.NewModuleHandler(table_.events[i], errors, object_, MethodOf(table_.events[i]));
  }
}

void ForwardedModuleInstance::Install() {
  ModuleContext& ctx = *context();
  ctx.kuv()->SetProperty(ctx.context(), ctx.module_id(), object_);
  for (const std::shared_ptr<EventHandler>& event : events_) {
    ctx.RegisterRPC(event->DispatchMethod(), event->DispatchListener());
  }
}

void ForwardedModuleInstance::Unload() {
  ModuleContext& ctx = *context();
  for (std::string_view event : table_.events) ctx.UnregisterRPC(MethodOf(event) + ".dispatch");
  ctx.kuv()->DeleteProperty(ctx.context(), ctx.module_id());
  ModuleContext::DisposeObject(object_);
  for (const jsengine::FunctionPtr& function : functions_) ModuleContext::DisposeFunction(function);
  for (const std::shared_ptr<EventHandler>& event : events_) ModuleContext::DisposeHandler(event);
}

}  // namespace kuv
