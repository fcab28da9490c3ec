// Process-wide start and stop of the script engine. Once per process, in this order:
// InitializePlatform, Initialize, ... every isolate disposed ..., Dispose,
// DisposePlatform. The engine cannot be initialised again after Dispose.
#pragma once

namespace jsengine {

// Makes and installs the engine platform; a second call does nothing.
void InitializePlatform();
// Starts the engine; false when it failed.
bool Initialize();
void Dispose();
// Destroys the platform; without one, nothing.
void DisposePlatform();

}  // namespace jsengine
