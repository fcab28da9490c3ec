// The loader and the instance of a module declared by a table (module_table.h). The
// instance makes the module object, one script function per method and one event
// object per event, sets them where the table places them, registers what the platform
// may call, and takes all of it away again on Unload.
//
// A module is `class ModuleXInstance : public DeclaredModuleInstance<ModuleXInstance>`
// with a static `Table()` whose entries name its handlers.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsengine/function_callback_info.h"
#include "jsengine/object.h"
#include "kuv/modules/builtin_module.h"
#include "kuv/modules/module_table.h"
#include "kuv/script/event_handler.h"
#include "kuv/script/module_context.h"

namespace kuv {

// Loader for one table-declared module: it hands the description from Instance::Table() to its
// base and creates the instances through make_shared. The shared ownership matters, because the
// instance's callbacks start from weak_from_this, which is empty for an object that no shared_ptr
// owns.
template <class Instance>
class DeclaredModuleLoader : public BuiltinModuleLoader {
 public:
  DeclaredModuleLoader(const ModuleLoaderEngine& engine,
                       const ToggleLibraryModulePermissions& permissions)
      : BuiltinModuleLoader(engine, Instance::Table().description, permissions) {}

 protected:
  std::shared_ptr<BuiltinModuleInstance> NewInstance(
      std::shared_ptr<ModuleContext> context,
      ToggleLibraryExtensionPermissions permissions) override {
    return std::make_shared<Instance>(std::move(context), shared_from_this(),
                                      std::move(permissions));
  }
};

// The loader constructor of the module of `Instance`.
template <class Instance>
std::shared_ptr<IModuleLoader> NewDeclaredModule(
    const ModuleLoaderEngine& engine, const ToggleLibraryModulePermissions& permissions) {
  return std::make_shared<DeclaredModuleLoader<Instance>>(engine, permissions);
}

// Drives one module from its table. MakeResources creates the objects, Install publishes them and
// registers the platform's calls, and Unload undoes both, so Install relies on the vectors
// MakeResources has filled. Script calls arrive in OnScriptCall and most platform calls in
// OnPlatformCall; both pick the handler from the same table entry. Callbacks keep references to
// table entries, so the table an Instance returns must have static lifetime.
template <class Instance>
class DeclaredModuleInstance : public BuiltinModuleInstance,
                               public std::enable_shared_from_this<Instance> {
 public:
  using Method = ModuleMethod<Instance>;
  using Event = ModuleEvent<Instance>;

  using BuiltinModuleInstance::BuiltinModuleInstance;

  // Unregisters what the platform may call, takes the module away from the script and
  // releases its objects. Tolerates a half-made instance.
  void Unload() override {
    ModuleContext& ctx = *context();
    // Registrations go first, so that the platform's names are withdrawn before the objects behind
    // them are disposed. The conditions here must mirror those in Install, or a name would stay
    // registered after the unload.
    for (const Event& event : Table().events) {
      if (event.platform_fires) ctx.UnregisterRPC(DispatchMethodOf(event));
    }
    for (const Method& method : Table().methods) {
      if (method.platform != PlatformCall::kNo) ctx.UnregisterRPC(std::string(method.method));
    }
    const std::string_view id = Table().description.id;
    switch (Table().placement) {
      case ModulePlacement::kKuvPropertyAndGlobal:
        ctx.global()->DeleteProperty(ctx.context(), id);
        ctx.kuv()->DeleteProperty(ctx.context(), id);
        break;
      case ModulePlacement::kKuvProperty:
        ctx.kuv()->DeleteProperty(ctx.context(), id);
        break;
      case ModulePlacement::kGlobalFunctions:
        // There is no module object to remove in this placement, so every function is deleted from
        // the global object under its script name, not under the longer name used for requests.
        for (const Method& method : Table().methods) {
          ctx.global()->DeleteProperty(ctx.context(), method.name);
        }
        break;
    }
    ModuleContext::DisposeObject(object_);
    for (const jsengine::FunctionPtr& function : functions_) {
      ModuleContext::DisposeFunction(function);
    }
    for (const std::shared_ptr<EventHandler>& event : events_) {
      ModuleContext::DisposeHandler(event);
    }
  }

 protected:
  void MakeResources(std::vector<util::Error>& errors) override {
    ModuleContext& ctx = *context();
    const ModuleTable<Instance>& table = Table();
    // With kGlobalFunctions, object_ stays null and the functions are set straight on the global
    // object, which makes them visible to the script already here rather than in Install.
    if (table.placement != ModulePlacement::kGlobalFunctions) object_ = ctx.NewObject(errors);
    const jsengine::ObjectPtr& holder =
        table.placement == ModulePlacement::kGlobalFunctions ? ctx.global() : object_;
    // A strong pointer in the callbacks would form a cycle, since the instance owns the functions
    // that hold them. With a weak one, a call that comes after the instance is gone does nothing.
    // The `this->` is needed because the base class depends on the template parameter.
    const std::weak_ptr<Instance> weak = this->weak_from_this();
    // Sized up front so that functions_[i] belongs to methods[i] even after a failure. Appending
    // only the successes would shift later entries, and Install would register them under the
    // wrong names.
    functions_.resize(table.methods.size());
    for (size_t i = 0; i < table.methods.size(); ++i) {
      const Method& method = table.methods[i];
      functions_[i] = ctx.NewFunction(method.name, errors, holder,
                                      [weak, &method](jsengine::FunctionCallbackInfo& info) {
                                        if (std::shared_ptr<Instance> self = weak.lock()) {
                                          self->OnScriptCall(method, info);
                                        }
                                      });
    }
    events_.resize(table.events.size());
    for (size_t i = 0; i < table.events.size(); ++i) {
      events_[i] =
          ctx.NewModuleHandler(table.events[i].name, errors, object_, MethodOf(table.events[i]));
    }
  }

  void Install() override {
    ModuleContext& ctx = *context();
    const ModuleTable<Instance>& table = Table();
    const std::string_view id = table.description.id;
    switch (table.placement) {
      case ModulePlacement::kKuvPropertyAndGlobal:
        // Both names lead to one object, so a property the script sets through one is seen through
        // the other. Unload has to delete both.
        ctx.kuv()->SetProperty(ctx.context(), id, object_);
        ctx.global()->SetProperty(ctx.context(), id, object_);
        break;
      case ModulePlacement::kKuvProperty:
        ctx.kuv()->SetProperty(ctx.context(), id, object_);
        break;
      case ModulePlacement::kGlobalFunctions:
        // Set when they were made.
        break;
    }
    const std::weak_ptr<Instance> weak = this->weak_from_this();
    // Every script of the extension hears a platform event with its own listeners.
    for (size_t i = 0; i < table.events.size(); ++i) {
      const Event& event = table.events[i];
      if (!event.platform_fires) continue;
      // For a module id "runtime" and an event "onReady" the registered name would be
      // "kuv.runtime.onReady.dispatch". The index is captured along with the entry because the
      // handler object is found by position in events_.
      ctx.RegisterRPCOnScript(DispatchMethodOf(event),
                              [weak, &event, i](const RPCRequest& request) -> RPCAnswer {
                                std::shared_ptr<Instance> self = weak.lock();
                                if (!self) return std::optional<util::JsonValue>();
                                // The handler runs once per script, but the preparation belongs to
                                // the extension as a whole: with three scripts, only the one
                                // marked first performs it, before its own listeners are called.
                                if (event.before_dispatch && request.first) {
                                  ((*self).*event.before_dispatch)();
                                }
                                return self->events_[i]->InvokeJSON(request.params);
                              });
    }
    for (size_t i = 0; i < table.methods.size(); ++i) {
      const Method& method = table.methods[i];
      switch (method.platform) {
        case PlatformCall::kNo:
          break;
        case PlatformCall::kScriptFunction:
          // Registers the very function the script holds, so a platform call goes through
          // OnScriptCall and meets the same check and the same handler as a call from the script.
          ctx.RegisterRPCV8(std::string(method.method), ctx.global(), functions_[i]);
          break;
        case PlatformCall::kOwnHandler:
          // Only kEveryScript is registered here, where each script answers for itself. An own
          // handler with kFirstScript falls through to the registration below, and OnPlatformCall
          // then filters out the scripts that are not first.
          if (method.reach == PlatformReach::kEveryScript) {
            ctx.RegisterRPCOnScript(std::string(method.method),
                                    [weak, &method](const RPCRequest& request) -> RPCAnswer {
                                      std::shared_ptr<Instance> self = weak.lock();
                                      if (!self) return std::optional<util::JsonValue>();
                                      return ((*self).*method.on_platform)(method, request);
                                    });
            break;
          }
          [[fallthrough]];
        case PlatformCall::kSameHandler:
          ctx.RegisterRPCLater(std::string(method.method),
                               [weak, &method](const RPCRequest& request, RPCReply reply) {
                                 std::shared_ptr<Instance> self = weak.lock();
                                 // The request still needs an answer when the instance is gone, so
                                 // it gets an empty one instead of being dropped.
                                 if (!self) return reply(std::optional<util::JsonValue>());
                                 self->OnPlatformCall(method, request, std::move(reply));
                               });
          break;
      }
    }
  }

  // The event object of the table's event `index`; null when it was not made.
  const std::shared_ptr<EventHandler>& event(size_t index) const {
    // The method returns a reference, so the null result needs an object that outlives the call.
    // The bounds test also covers a call made before MakeResources, when events_ is still empty.
    static const std::shared_ptr<EventHandler> kNone;
    return index < events_.size() ? events_[index] : kNone;
  }

 private:
  static const ModuleTable<Instance>& Table() { return Instance::Table(); }

  // "kuv.<id>.<event>"
  std::string MethodOf(const Event& event) const {
    return fmt::format("kuv.{}.{}", Table().description.id, event.name);
  }
  std::string DispatchMethodOf(const Event& event) const { return MethodOf(event) + ".dispatch"; }

  // Answers a call from the script in the way its table entry declares. The check runs inside the
  // callbacks given to the context, so a refusal takes the same path to the script as an error
  // from the handler itself.
  void OnScriptCall(const Method& method, jsengine::FunctionCallbackInfo& info) {
    ModuleContext& ctx = *context();
    Instance& self = static_cast<Instance&>(*this);
    switch (method.answer) {
      case CallAnswer::kReturns:
        ctx.FunctionReturn(method.method, info,
                           [&](const typename Method::Args& args) -> util::Result<util::JsonValue> {
                             if (util::Error err = Check(self, method)) return err;
                             return (self.*method.returns)(method, info, args);
                           });
        return;
      case CallAnswer::kReturnsUndefined:
        ctx.FunctionReturnUndefined(method.method, info,
                                    [&](const typename Method::Args& args) -> util::Error {
                                      if (util::Error err = Check(self, method)) return err;
                                      return (self.*method.run)(method, args);
                                    });
        return;
      case CallAnswer::kResolves: {
        // No check is made on this path: ModuleMethodsAreComplete rejects a table entry that
        // combines resolves_later with a check.
        if (method.resolves_later) {
          ctx.FunctionResolveLater(method.method, info, [&self, &method](ValueSettle settle) {
            (self.*method.resolves_later)(std::move(settle));
          });
          return;
        }
        // The task holds the instance: the script may still wait for its answer when the
        // module is unloaded, and the answer then fails quietly on the released handles.
        ctx.FunctionResolve(method.method, info,
                            [held = self.shared_from_this(), &method](
                                const typename Method::Args&) -> util::Result<util::JsonValue> {
                              if (util::Error err = Check(*held, method)) return err;
                              return ((*held).*method.resolves)();
                            });
        return;
      }
      case CallAnswer::kResolvesUndefined: {
        // Both the task and the follow-up copy this pointer, so the instance lives until the later
        // of them has finished, even if the module is unloaded in between.
        const std::shared_ptr<Instance> held = self.shared_from_this();
        FollowUp follow_up;
        if (method.then) follow_up = [held, &method] { ((*held).*method.then)(); };
        ctx.FunctionResolveUndefined(
            method.method, info,
            [held, &method](const typename Method::Args& args) -> util::Error {
              if (util::Error err = Check(*held, method)) return err;
              // A method may consist of a check or a follow-up alone. Without `run`, the empty
              // error counts as success and the promise resolves with undefined.
              return method.run ? ((*held).*method.run)(method, args) : util::Error();
            },
            std::move(follow_up));
        return;
      }
    }
  }

  // Answers a platform request registered through RegisterRPCLater. Each branch hands over one
  // reply and returns, because the request waits for it; a new branch must do the same.
  void OnPlatformCall(const Method& method, const RPCRequest& request, RPCReply reply) {
    Instance& self = static_cast<Instance&>(*this);
    // Tested before anything else, so the other scripts neither repeat the work nor report a
    // refusal. If three scripts have the module, the first does the work and two reply with an
    // empty value.
    if (method.reach == PlatformReach::kFirstScript && !request.first) {
      return reply(std::optional<util::JsonValue>());
    }
    if (method.platform == PlatformCall::kOwnHandler) {
      return reply((self.*method.on_platform)(method, request));
    }
    if (util::Error err = Check(self, method)) return reply(err);
    if (method.resolves_later) {
      // Answered when the value comes; the connection's next message is handled
      // meanwhile.
      return (self.*method.resolves_later)(
          [reply = std::move(reply)](util::Result<util::JsonValue> value) {
            if (!value.ok()) return reply(value.error());
            reply(std::optional<util::JsonValue>(std::move(*value)));
          });
    }
    if (method.resolves) {
      util::Result<util::JsonValue> value = (self.*method.resolves)();
      if (!value.ok()) return reply(value.error());
      return reply(std::optional<util::JsonValue>(std::move(*value)));
    }
    // What reaches this point is a kResolvesUndefined method without `run`: the table rules forbid
    // `run` and `returns` for kSameHandler, and the value makers were handled above. The platform
    // therefore gets an empty answer.
    if (method.then) (self.*method.then)();
    reply(std::optional<util::JsonValue>());
  }

  // A method without a check is allowed. Static, so that tasks can call it on the instance they
  // hold instead of capturing `this`.
  static util::Error Check(const Instance& self, const Method& method) {
    return method.check ? (self.*method.check)() : util::Error();
  }

  jsengine::ObjectPtr object_;
  // Parallel to the table; an entry stays null when it could not be made.
  std::vector<jsengine::FunctionPtr> functions_;
  std::vector<std::shared_ptr<EventHandler>> events_;
};

}  // namespace kuv
