/*
 * Runs modules that consist only of names, by forwarding their calls to the platform and passing
 * its events to listeners. MakeResources normally puts just a lazy property on the root object;
 * the first read reaches OnFirstRead, which builds the module object and stores it. If the lazy
 * property is refused, everything is built at once and Install sets it. The stored resources and
 * the made_ and unloaded_ flags are shared by the first read, platform dispatches and Unload, so
 * they are touched only under mu_, while engine calls happen outside it.
 */
#include "kuv/modules/forwarded_module.h"

#include <fmt/format.h>

#include <utility>

#include "jsengine/function.h"
#include "jsengine/function_callback_info.h"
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
      table_(table) {}

// With a module id of "windows", "getSize" becomes "kuv.windows.getSize". Event names take the
// same form, and the dispatch registration adds ".dispatch".
std::string ForwardedModuleInstance::MethodOf(std::string_view name) const {
  return fmt::format("kuv.{}.{}", context()->module_id(), name);
}

ForwardedModuleInstance::Resources ForwardedModuleInstance::MakeModuleObject(
    std::vector<util::Error>& errors) const {
  ModuleContext& ctx = *context();
  Resources made;
  made.functions.resize(table_.functions.size());
  made.events.resize(table_.events.size());
  // Without an object the functions and events are still made, only set on nothing,
  // so that every failure is reported at once.
  made.object = ctx.NewObject(errors);
  for (size_t i = 0; i < table_.functions.size(); ++i) {
    made.functions[i] =
        ctx.NewFunctionRPC(table_.functions[i], MethodOf(table_.functions[i]), errors, made.object);
  }
  for (size_t i = 0; i < table_.events.size(); ++i) {
    made.events[i] =
        ctx.NewModuleHandler(table_.events[i], errors, made.object, MethodOf(table_.events[i]));
  }
  return made;
}

void ForwardedModuleInstance::Release(const Resources& resources) {
  ModuleContext::DisposeObject(resources.object);
  for (const jsengine::FunctionPtr& function : resources.functions) {
    ModuleContext::DisposeFunction(function);
  }
  for (const std::shared_ptr<EventHandler>& event : resources.events) {
    ModuleContext::DisposeHandler(event);
  }
}

void ForwardedModuleInstance::MakeResources(std::vector<util::Error>& errors) {
  ModuleContext& ctx = *context();
  const std::weak_ptr<ForwardedModuleInstance> weak = weak_from_this();
  // Kept apart from `errors` and not reported: failing to make the producer is no failure of the
  // module, since the eager path below still can build it.
  std::vector<util::Error> producer_errors;
  producer_ = ctx.NewFunction(ctx.module_id(), producer_errors, nullptr,
                              [weak](jsengine::FunctionCallbackInfo& info) {
                                if (auto self = weak.lock()) self->OnFirstRead(info);
                              });
  if (producer_ && ctx.kuv()->SetLazyProperty(ctx.context(), ctx.module_id(), producer_)) return;
  // A root object that cannot take the property lazily (a script made it take no new
  // properties, or put the name on it) gets it the ordinary way, with all its parts.
  ModuleContext::DisposeFunction(producer_);
  // Null is the sign Install reads to know that the property was not set lazily and that it must
  // set the object itself.
  producer_ = nullptr;
  Resources made = MakeModuleObject(errors);
  std::lock_guard lock(mu_);
  made_ = true;
  resources_ = std::move(made);
}

void ForwardedModuleInstance::Install() {
  ModuleContext& ctx = *context();
  if (!producer_) {
    jsengine::ObjectPtr object;
    {
      std::lock_guard lock(mu_);
      object = resources_.object;
    }
    ctx.kuv()->SetProperty(ctx.context(), ctx.module_id(), object);
  }
  const std::weak_ptr<ForwardedModuleInstance> weak = weak_from_this();
  for (size_t i = 0; i < table_.events.size(); ++i) {
    // Registered even while the property is unread, so that a dispatch is answered in either
    // state; OnDispatch decides which one applies.
    ctx.RegisterRPCOnScript(MethodOf(table_.events[i]) + ".dispatch",
                            [weak, i](const RPCRequest& request) -> RPCAnswer {
                              if (auto self = weak.lock())
                                return self->OnDispatch(i, request.params);
                              return std::optional<util::JsonValue>();
                            });
  }
}

void ForwardedModuleInstance::OnFirstRead(jsengine::FunctionCallbackInfo& info) {
  jsengine::ObjectPtr object;
  {
    std::lock_guard lock(mu_);
    if (unloaded_) return;
    object = resources_.object;
  }
  // A stored object is returned as it is, so repeated calls give the script one identity.
  // Otherwise the object is built without the lock, which is why the flags are tested again before
  // it is stored.
  if (!object) {
    std::vector<util::Error> errors;
    Resources made = MakeModuleObject(errors);
    // One failure discards the whole object, so the script never sees a module with functions
    // absent. made_ stays false, and another call of the producer would start over.
    if (!errors.empty()) {
      Release(made);
      context()->FunctionThrowError(
          util::Wrap(util::JoinErrors(errors), "failed to create v8 resources"),
          fmt::format("kuv.{}", context()->module_id()), info);
      return;
    }
    bool kept = false;
    {
      std::lock_guard lock(mu_);
      // Unload or another read may have come in while the object was being built. The loser
      // releases its own copy and returns no value, leaving the stored state untouched.
      if (!unloaded_ && !made_) {
        made_ = true;
        resources_ = made;
        kept = true;
      }
    }
    if (!kept) {
      Release(made);
      return;
    }
    object = made.object;
  }
  info.SetReturnValue(object);
}

util::Result<std::optional<util::JsonValue>> ForwardedModuleInstance::OnDispatch(
    size_t index, const std::vector<util::JsonValue>& params) const {
  std::shared_ptr<EventHandler> event;
  {
    // Only the pointer is copied under the lock. The copy keeps the handler alive through
    // InvokeJSON even if Unload empties resources_ meanwhile.
    std::lock_guard lock(mu_);
    if (made_ && index < resources_.events.size()) event = resources_.events[index];
  }
  if (event) return event->InvokeJSON(params);
  // Reached before the first read, when no script can have added a listener, and after Unload,
  // when made_ is still true but the event list is empty, so that index 3 fails the test 3 < 0.
  return EventHandler::InvokeJSONWithoutListeners(*context(), params);
}

void ForwardedModuleInstance::Unload() {
  ModuleContext& ctx = *context();
  for (std::string_view event : table_.events) ctx.UnregisterRPC(MethodOf(event) + ".dispatch");
  ctx.kuv()->DeleteProperty(ctx.context(), ctx.module_id());
  Resources released;
  {
    std::lock_guard lock(mu_);
    // Set in the same locked section that takes the resources out. A first read in progress has
    // thus either stored its object already, and it is released below, or will see the flag and
    // release it itself.
    unloaded_ = true;
    released = std::exchange(resources_, Resources{});
  }
  ModuleContext::DisposeFunction(producer_);
  Release(released);
}

}  // namespace kuv
