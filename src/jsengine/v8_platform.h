// The engine platform made by v8_initializePlatform, for the isolate family's shutdown
// notice. Internal to the flat interface.
#pragma once

#include <v8-platform.h>

namespace jsengine::internal {

// The platform, or null before v8_initializePlatform and after v8_disposePlatform.
v8::Platform* CurrentPlatform();

// Leaves the record of the isolate this thread runs (v8_isolate.cc), once per process:
// for the engine's own fatal ends, which give the process no handler of the isolate's.
void RecordIsolateBeforeFatalEnd();

}  // namespace jsengine::internal
