// Process-wide start and stop of the script engine. Once per process, in this order:
// InitializePlatform, Initialize, ... every isolate disposed ..., Dispose,
// DisposePlatform. The engine cannot be initialised again after Dispose.
#pragma once

namespace jsengine {

// Makes and installs the engine platform; a second call does nothing.
void InitializePlatform();
// Starts the engine; false when it failed or was stopped before. Once it runs, further
// calls return true and start nothing.
bool Initialize();
// True from a successful Initialize until Dispose.
bool IsInitialized();
// Stops a running engine; nothing otherwise.
void Dispose();
// Destroys the platform; without one, nothing.
void DisposePlatform();

}  // namespace jsengine
