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
// The platform's own printer, which the engine calls as it ends the process.
v8::Platform::StackTracePrinter g_platform_stack_trace = nullptr;

// The engine's fatal end (a failed check, an invalid size) calls the stack trace printer
// last before it aborts, and no handler of the isolate: the isolate's record is left there.
void PrintStackTraceAndRecord() {
  jsengine::internal::RecordIsolateBeforeFatalEnd();
  if (g_platform_stack_trace != nullptr) g_platform_stack_trace();
}

}  // namespace

// Declared by the engine's base library, not by its public headers; exported by it.
namespace v8::base {
void SetPrintStackTrace(void (*print_stack_trace)());
}  // namespace v8::base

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
  // After the engine set the platform's printer, which it replaces.
  g_platform_stack_trace = g_init_platform->GetStackTracePrinter();
  v8::base::SetPrintStackTrace(PrintStackTraceAndRecord);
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
