// Whole argument lists across the native/script boundary. Each conversion tries every
// item; a failure names each failing item by its index ("1: <cause>", or a bracketed
// list of them) under the operation's text, and leaves no script value behind.
#pragma once

#include <string>
#include <vector>

#include "jsengine/fwd.h"
#include "util/error.h"
#include "util/json.h"

namespace utilv8 {

// Native values to script values (ConvertAnyToV8 for each). The caller disposes them.
util::Result<std::vector<jsengine::ValuePtr>> ConvertAnyParamsToV8(
    const jsengine::ContextPtr& context, const std::vector<util::JsonValue>& params);

// Raw JSON texts to script values, each parsed by the engine as it stands.
util::Result<std::vector<jsengine::ValuePtr>> ConvertJSONParamsToV8(
    const jsengine::ContextPtr& context, const std::vector<std::string>& params);

// The arguments of a host call, as new values the caller disposes.
util::Result<std::vector<jsengine::ValuePtr>> ConvertCallbackParamsToV8(
    const jsengine::FunctionCallbackInfo& info);

// The same for use during the call only (FunctionCallbackInfo::GetForThisCall): no
// engine handle is made for an argument that is never used; the caller disposes every
// value before the callback returns.
util::Result<std::vector<jsengine::ValuePtr>> ConvertCallbackParamsToV8DuringCall(
    const jsengine::FunctionCallbackInfo& info);

// Script values to native values holding their raw JSON text (ConvertV8ToJSON for each),
// which the system's writer passes on as it stands where it needs no other escapes.
util::Result<std::vector<util::JsonValue>> ConvertV8ParamsToAny(
    const jsengine::ContextPtr& context, const std::vector<jsengine::ValuePtr>& params);

// The engine's ToString text of each value (what a script's String(x) gives).
util::Result<std::vector<std::string>> ConvertV8ParamsToString(
    const jsengine::ContextPtr& context, const std::vector<jsengine::ValuePtr>& params);

}  // namespace utilv8
