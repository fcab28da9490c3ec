// Holding an isolate across several binding calls in a row.
#pragma once

#include <functional>

#include "jsengine/fwd.h"

namespace jsengine {

// Runs `work` while this thread holds the isolate's lock for reading and the engine's
// locker, so that the binding calls it makes take them again at little cost instead of
// each one afresh (which costs the engine a thread switch-in every time). For work of a
// few binding calls in a row, such as settling a promise. Without the isolate (gone or
// being disposed) `work` runs all the same, and its calls fail as they would anyway.
void WithIsolateHeld(const IsolatePtr& iso, const std::function<void()>& work);

}  // namespace jsengine
