// Single values across the native/script boundary. They cross as JSON text, so a native
// value is anything the system's JSON writer can encode; plain values that the text
// would carry unchanged are made directly.
#pragma once

#include <string>
#include <string_view>

#include "jsengine/fwd.h"
#include "util/error.h"
#include "util/json.h"

namespace utilv8 {

// The script value of `value`: what the engine's JSON parser makes of its encoded text
// (a raw item as its own text). Null, booleans, finite numbers and plain texts (see
// IsPlainText) are made directly, with no text between. The caller disposes the result.
util::Result<jsengine::ValuePtr> ConvertAnyToV8(const jsengine::ContextPtr& context,
                                                const util::JsonValue& value);

// A text that the JSON road would hand to the script unchanged: valid UTF-8 (the writer
// replaces bad bytes) without NUL bytes (which a plain engine string would end at).
bool IsPlainText(std::string_view text);

// The engine's JSON text of `value`. What JSON cannot represent (undefined, a function,
// a symbol) gives "null", never the engine's "undefined", so the text is always JSON.
util::Result<std::string> ConvertV8ToJSON(const jsengine::ContextPtr& context,
                                          const jsengine::ValuePtr& value);

}  // namespace utilv8
