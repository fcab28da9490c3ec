// The engine platform made by v8_initializePlatform, for the isolate family's shutdown
// notice. Internal to the flat interface.
#pragma once

#include <v8-platform.h>

namespace jsengine::internal {

// The platform, or null before v8_initializePlatform and after v8_disposePlatform.
v8::Platform* CurrentPlatform();

}  // namespace jsengine::internal
