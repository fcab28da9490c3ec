// The declaration of a built-in module that does its own work (console, runtime,
// timers): one entry per script function, saying how the call is answered, which of the
// instance's handlers does the work, what must be granted first and whether the
// platform may make the same call; one entry per event. The script functions, the
// platform's handlers and the unloading are all made from it (declared_module.h); what
// a module really does stays in its handlers.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "jsengine/fwd.h"
#include "kuv/modules/builtin_module.h"
#include "kuv/rpc/rpc_service.h"
#include "util/error.h"
#include "util/json.h"

namespace kuv {

// How a script call is answered.
enum class CallAnswer {
  kReturns,            // at once, with the handler's value
  kReturnsUndefined,   // at once, with undefined once the handler has run
  kResolves,           // with a promise that a task resolves with the handler's value
  kResolvesUndefined,  // with a promise that a task resolves with undefined
};

// Whether the platform may make the call, under the method's name and for the receiver
// that is the script's extension.
enum class PlatformCall {
  kNo,
  // The script's own handler answers (a method whose work needs no arguments); a call
  // that resolves with undefined gives the platform no answer.
  kSameHandler,
  // A handler of its own, which reads the request's parameters.
  kOwnHandler,
  // The script function itself, with the global object as `this`, answering with what
  // it returns. Every script of the extension that has the module is called.
  kScriptFunction,
};

// Which scripts of an extension a platform call of kSameHandler or kOwnHandler reaches
// when several of them have the module (they hear it in load order).
enum class PlatformReach {
  // Work for the extension as a whole (a query, a reload, a log line): the first script
  // does it and answers.
  kFirstScript,
  // Work on each script's own objects (its listeners): every script does it, as a task
  // of its own queue (kOwnHandler only); the handler is told whether it is the first.
  kEveryScript,
};

// Where the script finds the module.
enum class ModulePlacement {
  kKuvProperty,           // the module object as `kuv.<id>`
  kKuvPropertyAndGlobal,  // the same object also as the global `<id>`
  kGlobalFunctions,       // no module object: the functions are globals
};

template <class Instance>
struct ModuleMethod {
  using Args = std::vector<jsengine::ValuePtr>;
  using Params = std::vector<util::JsonValue>;
  using Answer = util::Result<std::optional<util::JsonValue>>;

  // The script function, a property of the module object or the global object.
  std::string_view name;
  // The call's name in log lines, errors and the platform's requests ("console.log").
  std::string_view method;
  CallAnswer answer;

  // Refuses the call from either route before any work is done (a permission).
  util::Error (Instance::*check)() const = nullptr;
  // kReturns: the value, made on the script's thread; the call's information is at hand
  // to keep arguments beyond the call.
  util::Result<util::JsonValue> (Instance::*returns)(const ModuleMethod&,
                                                     const jsengine::FunctionCallbackInfo&,
                                                     const Args&) = nullptr;
  // kResolves: the value, made on a task; it needs no arguments.
  util::Result<util::JsonValue> (Instance::*resolves)() const = nullptr;
  // kResolves, in place of `resolves`, for a value that may wait for the network:
  // starts making it without waiting and hands it to the settle later, so that neither
  // the script's queue (ModuleContext::FunctionResolveLater) nor the platform's
  // connection waits meanwhile. Only for a method without a `check`, which would run on
  // the script's thread.
  void (Instance::*resolves_later)(ValueSettle settle) const = nullptr;
  // kReturnsUndefined, kResolvesUndefined: the work the arguments ask for.
  util::Error (Instance::*run)(const ModuleMethod&, const Args&) = nullptr;
  // kResolvesUndefined: what happens once the caller has its answer.
  void (Instance::*then)() const = nullptr;

  PlatformCall platform = PlatformCall::kNo;
  PlatformReach reach = PlatformReach::kFirstScript;
  // kOwnHandler: answers the platform's request from its parameters after the receiver.
  Answer (Instance::*on_platform)(const ModuleMethod&, const RPCRequest&) = nullptr;
};

template <class Instance>
struct ModuleEvent {
  // The property of the module object; the event is "kuv.<id>.<name>".
  std::string_view name;
  // Whether the platform fires it through "kuv.<id>.<name>.dispatch".
  bool platform_fires = false;
  // What such a dispatch does before the listeners are called, once for the extension
  // (by its first script).
  void (Instance::*before_dispatch)() const = nullptr;
};

template <class Instance>
struct ModuleTable {
  BuiltinModuleDescription description;
  ModulePlacement placement;
  // In the order in which they are made, set, registered and released.
  std::span<const ModuleMethod<Instance>> methods;
  std::span<const ModuleEvent<Instance>> events;
};

// Whether every method has the handler its answer needs and none the platform's route
// cannot call; for a static_assert beside each module's table. The sanitizer build leaves
// the check out: GCC cannot compare a function's address with null in a constant
// expression once the sanitizers instrument it, and the ordinary build checks the same
// tables.
template <class Instance>
constexpr bool ModuleMethodsAreComplete(std::span<const ModuleMethod<Instance>> methods) {
  for (const ModuleMethod<Instance>& method : methods) {
    if (method.name.empty() || method.method.empty()) return false;
    const CallAnswer answer = method.answer;
    // Each handler is set exactly where its answer calls it.
    if ((answer == CallAnswer::kReturns) != (method.returns != nullptr)) return false;
    // kResolves makes its value one way: `resolves` or `resolves_later`.
    const int value_makers = (method.resolves != nullptr) + (method.resolves_later != nullptr);
    if (value_makers > 1 || (answer == CallAnswer::kResolves) != (value_makers == 1)) return false;
    if (method.resolves_later && (answer != CallAnswer::kResolves || method.check)) return false;
    if (answer == CallAnswer::kReturnsUndefined && !method.run) return false;
    if (method.run && answer != CallAnswer::kReturnsUndefined &&
        answer != CallAnswer::kResolvesUndefined) {
      return false;
    }
    if (method.then && answer != CallAnswer::kResolvesUndefined) return false;
    if (answer == CallAnswer::kResolvesUndefined && !method.run && !method.check && !method.then) {
      return false;
    }
    if (method.platform == PlatformCall::kSameHandler && (method.run || method.returns)) {
      return false;
    }
    if ((method.platform == PlatformCall::kOwnHandler) != (method.on_platform != nullptr)) {
      return false;
    }
    if (method.reach == PlatformReach::kEveryScript &&
        method.platform != PlatformCall::kOwnHandler) {
      return false;
    }
  }
  return true;
}

}  // namespace kuv
