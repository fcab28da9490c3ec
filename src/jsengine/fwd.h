// Names of the engine binding's wrapper types, for headers that only pass them along.
#pragma once

#include <functional>
#include <memory>

namespace jsengine {

class Isolate;
class Context;
class Script;
class Value;
class Object;
class Function;
class PromiseResolver;
class FunctionCallbackInfo;

using IsolatePtr = std::shared_ptr<Isolate>;
using ContextPtr = std::shared_ptr<Context>;
using ScriptPtr = std::shared_ptr<Script>;
using ValuePtr = std::shared_ptr<Value>;
using ObjectPtr = std::shared_ptr<Object>;
using FunctionPtr = std::shared_ptr<Function>;
using PromiseResolverPtr = std::shared_ptr<PromiseResolver>;

// A host function a script can call: it reads its arguments from the call information
// and sets the result, or throws into the script, through it. A C++ exception it lets
// escape becomes a script Error with the exception's text.
using HostCallback = std::function<void(FunctionCallbackInfo&)>;

}  // namespace jsengine
