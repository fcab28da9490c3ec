// Process-wide start and stop of the engine.
#include <libplatform/libplatform.h>

#include <memory>
#include <mutex>

#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"
#include "jsengine/v8_platform.h"

namespace {

// Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
std::mutex g_init_mtx;
std::unique_ptr<v8::Platform> g_init_platform;

}  // namespace

namespace jsengine::internal {

v8::Platform* CurrentPlatform() {
  std::lock_guard<std::mutex> lock(g_init_mtx);
  return g_init_platform.get();
}

}  // namespace jsengine::internal

extern "C" {

void v8_initializePlatform(void) {
  std::lock_guard<std::mutex> lock(g_init_mtx);
  if (g_init_platform) return;
  g_init_platform =
      v8::platform::NewDefaultPlatform(0, v8::platform::IdleTaskSupport::kDisabled,
                                       v8::platform::InProcessStackDumping::kDisabled, nullptr);
  v8::V8::InitializePlatform(g_init_platform.get());
}

bool v8_initialize(void) { return v8::V8::Initialize(); }

bool v8_dispose(void) { return v8::V8::Dispose(); }

void v8_disposePlatform(void) {
  std::lock_guard<std::mutex> lock(g_init_mtx);
  if (!g_init_platform) return;
  v8::V8::DisposePlatform();
  g_init_platform.reset();
}

const char* v8_version(void) { return v8::V8::GetVersion(); }

bool v8_initializeICUDefaultLocation(const char* exec_path) {
  if (exec_path == nullptr) return false;
  return v8::V8::InitializeICUDefaultLocation(exec_path, nullptr);
}

bool v8_initializeICUDefaultLocationFile(const char* exec_path, const char* icu_data_file) {
  if (exec_path == nullptr) return false;
  return v8::V8::InitializeICUDefaultLocation(exec_path, icu_data_file);
}

void v8_initializeExternalStartupData(const char* directory_path) {
  if (directory_path == nullptr) return;
  v8::V8::InitializeExternalStartupData(directory_path);
}

}  // extern "C"
