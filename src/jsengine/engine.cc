#include "jsengine/engine.h"

#include "jsengine/v8_api.h"

namespace jsengine {

void InitializePlatform() { v8_initializePlatform(); }

bool Initialize() { return v8_initialize(); }

void Dispose() { v8_dispose(); }

void DisposePlatform() { v8_disposePlatform(); }

}  // namespace jsengine
