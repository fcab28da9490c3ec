// Single values across the native/script boundary. They cross only as JSON text, so a
// native value is anything the system's JSON writer can encode.
#pragma once

#include <string>

#include "jsengine/fwd.h"
#include "util/error.h"
#include "util/json.h"

namespace utilv8 {

// Encodes `value` (a raw item as its own text) and parses the text in the context's
// isolate. The caller disposes the result.
util::Result<jsengine::ValuePtr> ConvertAnyToV8(const jsengine::ContextPtr& context,
                                                const util::JsonValue& value);

// The engine's JSON text of `value`. What JSON cannot represent (undefined, a function,
// a symbol) gives "null", never the engine's "undefined", so the text is always JSON.
util::Result<std::string> ConvertV8ToJSON(const jsengine::ContextPtr& context,
                                          const jsengine::ValuePtr& value);

}  // namespace utilv8
