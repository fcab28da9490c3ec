// The host side of the engine binding: everything the rest of the system uses to reach
// JavaScript.
#pragma once

#include "jsengine/callback_registry.h"
#include "jsengine/context.h"
#include "jsengine/engine.h"
#include "jsengine/exception.h"
#include "jsengine/function.h"
#include "jsengine/function_callback_info.h"
#include "jsengine/fwd.h"
#include "jsengine/isolate.h"
#include "jsengine/object.h"
#include "jsengine/promise_resolver.h"
#include "jsengine/script.h"
#include "jsengine/value.h"
