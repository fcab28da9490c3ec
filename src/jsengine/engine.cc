#include "jsengine/engine.h"

#include <mutex>

#include "jsengine/v8_api.h"

namespace jsengine {

namespace {

// The engine starts once per process and cannot start again after it was stopped.
enum class EngineState { kStopped, kRunning, kDisposed };
// Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
std::mutex g_state_mu;
EngineState g_state = EngineState::kStopped;

}  // namespace

void InitializePlatform() { v8_initializePlatform(); }

bool Initialize() {
  std::lock_guard lock(g_state_mu);
  if (g_state == EngineState::kRunning) return true;
  if (g_state == EngineState::kDisposed || !v8_initialize()) return false;
  g_state = EngineState::kRunning;
  return true;
}

bool IsInitialized() {
  std::lock_guard lock(g_state_mu);
  return g_state == EngineState::kRunning;
}

void Dispose() {
  std::lock_guard lock(g_state_mu);
  if (g_state != EngineState::kRunning) return;
  v8_dispose();
  g_state = EngineState::kDisposed;
}

void DisposePlatform() { v8_disposePlatform(); }

}  // namespace jsengine
