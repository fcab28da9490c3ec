// Settling a promise the host handed to a script: with undefined, or with a native value
// that reaches the script through JSON.
#pragma once

#include "jsengine/fwd.h"
#include "util/error.h"
#include "util/json.h"

namespace utilv8 {

// Resolves with undefined; fails when the value cannot be made or the engine refuses
// the settlement (a disposed resolver, context or isolate).
util::Error ResolveUndefined(const jsengine::PromiseResolverPtr& resolver,
                             const jsengine::ContextPtr& context);

// Resolves with `value` converted by ConvertAnyToV8 (a raw item resolves with the value
// its text describes).
util::Error ResolveAny(const jsengine::PromiseResolverPtr& resolver,
                       const jsengine::ContextPtr& context, const util::JsonValue& value);

}  // namespace utilv8
