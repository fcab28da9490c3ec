#include "jsengine/callback_registry.h"

#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "jsengine/function_callback_info.h"
#include "jsengine/isolate.h"
#include "jsengine/isolate_registry.h"
#include "jsengine/v8_api.h"
#include "jsengine/value.h"

namespace jsengine {

namespace {

struct CallbackTable {
  // An uncontended plain mutex is cheaper than a shared one for these short lookups.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu;
  std::unordered_map<int64_t, std::shared_ptr<const HostCallback>> calls;
  int64_t next = 0;
};

CallbackTable& Table() {
  static CallbackTable* const table = new CallbackTable();  // never destroyed: used at exit
  return *table;
}

// Throws `text` into the calling script; the exception stays pending until we return.
void ThrowIntoScript(FunctionCallbackInfo& info, const char* text) {
  util::Result<ValuePtr> thrown = info.Isolate()->ThrowError(text);
  if (thrown.ok()) (*thrown)->Dispose();
}

}  // namespace

int64_t Callbacks::Register(HostCallback callback) {
  auto shared = std::make_shared<const HostCallback>(std::move(callback));
  CallbackTable& table = Table();
  std::lock_guard<std::mutex> guard(table.mu);
  const int64_t id = ++table.next;
  table.calls.emplace(id, std::move(shared));
  return id;
}

namespace internal {

int64_t NewCallbackId() {
  CallbackTable& table = Table();
  std::lock_guard<std::mutex> guard(table.mu);
  return ++table.next;
}

}  // namespace internal

void Callbacks::Unregister(int64_t id) {
  std::shared_ptr<const HostCallback> removed;  // destroyed after the mutex is released
  CallbackTable& table = Table();
  std::lock_guard<std::mutex> guard(table.mu);
  auto it = table.calls.find(id);
  if (it == table.calls.end()) return;
  removed = std::move(it->second);
  table.calls.erase(it);
}

std::shared_ptr<const HostCallback> Callbacks::Get(int64_t id) const {
  CallbackTable& table = Table();
  std::lock_guard<std::mutex> guard(table.mu);
  auto it = table.calls.find(id);
  return it == table.calls.end() ? nullptr : it->second;
}

Callbacks& CallbackRegistry() {
  static Callbacks callbacks;
  return callbacks;
}

void FunctionCallback(V8FunctionCallbackInfo info) {
  std::shared_ptr<const HostCallback> callback = CallbackRegistry().Get(info.id);
  if (!callback || !*callback) return;
  const IsolatePtr iso = FindIsolate(v8_functionCallbackIsolate(info.ptr));
  if (!iso) return;
  FunctionCallbackInfo call(iso, info.ptr);
  try {
    (*callback)(call);
  } catch (const std::exception& e) {
    ThrowIntoScript(call, e.what());
  } catch (...) {
    ThrowIntoScript(call, "host function failed");
  }
}

}  // namespace jsengine
