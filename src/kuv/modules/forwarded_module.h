// The modules whose every function and event belongs to the platform (tabs, web
// sessions, webviews, windows). Each is data: its manifest and the names of its
// functions and events. One loader reads such a table: every function forwards its
// call to the platform as "kuv.<module>.<function>" and settles with the answer, and
// every event is fired by the platform's "kuv.<module>.<event>.dispatch".
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuv/modules/builtin_module.h"
#include "kuv/script/event_handler.h"

namespace kuv {

struct ForwardedModuleTable {
  BuiltinModuleDescription description;
  // In the order in which they are made, set and released.
  std::span<const std::string_view> functions;
  std::span<const std::string_view> events;
};

class ForwardedModuleLoader : public BuiltinModuleLoader {
 public:
  // `table` must outlive the loader (the modules' tables are static).
  ForwardedModuleLoader(const ModuleLoaderEngine& engine, const ForwardedModuleTable& table,
                        const ToggleLibraryModulePermissions& permissions);

  const ForwardedModuleTable& table() const { return table_; }

 protected:
  std::shared_ptr<BuiltinModuleInstance> NewInstance(
      std::shared_ptr<ModuleContext> context,
      ToggleLibraryExtensionPermissions permissions) override;

 private:
  const ForwardedModuleTable& table_;
};

// The module's object, functions and events are made when a script first reads the
// module's property of `kuv`, which to the script is an ordinary data property: a script
// that never reads it costs the engine none of the hundreds of functions and event
// objects. The platform's event requests reach the events whether or not they were made.
class ForwardedModuleInstance : public BuiltinModuleInstance,
                                public std::enable_shared_from_this<ForwardedModuleInstance> {
 public:
  ForwardedModuleInstance(std::shared_ptr<ModuleContext> context,
                          std::shared_ptr<BuiltinModuleLoader> loader,
                          ToggleLibraryExtensionPermissions permissions,
                          const ForwardedModuleTable& table);

  void Unload() override;

 protected:
  void MakeResources(std::vector<util::Error>& errors) override;
  void Install() override;

 private:
  // The module object with its functions and events, as the script sees them.
  struct Resources {
    jsengine::ObjectPtr object;
    // Parallel to the table; an entry stays null when it could not be made.
    std::vector<jsengine::FunctionPtr> functions;
    std::vector<std::shared_ptr<EventHandler>> events;
  };

  // "kuv.<module>.<name>"
  std::string MethodOf(std::string_view name) const;
  // Makes every part, appending each failure to `errors` and going on.
  Resources MakeModuleObject(std::vector<util::Error>& errors) const;
  static void Release(const Resources& resources);
  // The first read of the module's property: the module object, made now.
  void OnFirstRead(jsengine::FunctionCallbackInfo& info);
  // The platform's request for the dispatch name of event `index`.
  util::Result<std::optional<util::JsonValue>> OnDispatch(
      size_t index, const std::vector<util::JsonValue>& params) const;

  const ForwardedModuleTable& table_;
  // Makes the resources on the first read while the property is lazy; null otherwise.
  jsengine::FunctionPtr producer_;

  // Guards the fields below, which the script's thread sets on the first read while
  // platform requests read them; never held across an engine call.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  mutable std::mutex mu_;
  bool made_ = false;
  bool unloaded_ = false;
  Resources resources_;
};

// A loader constructor for the module of `table`.
std::shared_ptr<IModuleLoader> NewForwardedModule(
    const ForwardedModuleTable& table, const ModuleLoaderEngine& engine,
    const ToggleLibraryModulePermissions& permissions);

}  // namespace kuv
