/*
 * Compiles source text into script handles and runs them in a context. Each call takes the
 * isolate's read lock first, opens the handles it needs under that lock, calls the flat engine
 * interface, then turns the engine's record into a result or an error.
 */
#include "jsengine/script.h"

#include <string>
#include <utility>

#include "jsengine/context.h"
#include "jsengine/exception.h"
#include "jsengine/host_call.h"
#include "jsengine/isolate.h"
#include "jsengine/v8_api.h"
#include "jsengine/value.h"

namespace jsengine {

Script::Script(IsolatePtr iso, V8Cell* cell) : Handle(std::move(iso), cell, v8_scriptDispose) {}

util::Result<ValuePtr> Script::Run(const ContextPtr& context) const {
  IsolateReadLock lock(Isolate());
  internal::HandleUse script(this, lock.ptr());
  internal::HandleUse ctx(context, lock.ptr());
  V8ValueOut out = v8_scriptRun(lock.ptr(), ctx.cell(), script.cell());
  if (util::Error err = internal::CheckOut(out, lock.ptr(), v8_valueDispose, "run script")) {
    return err;
  }
  // The cell in `out` is new and needs exactly one release, so it goes straight into a value.
  return internal::CreateValue(Isolate(), out.ptr);
}

util::Error Script::RunForEffects(const ContextPtr& context) const {
  IsolateReadLock lock(Isolate());
  internal::HandleUse script(this, lock.ptr());
  internal::HandleUse ctx(context, lock.ptr());
  V8Exception exception{};
  const bool completed = v8_scriptRunDiscard(lock.ptr(), ctx.cell(), script.cell(), &exception);
  // Checked before `completed` so that a throw keeps its cause; the null pointer error below is
  // left for a run that neither finished nor recorded an exception.
  if (util::Error caught = ExceptionFromRecord(exception)) {
    return util::Wrap(caught, "v8: failed to run script");
  }
  if (!completed) return util::NewError("v8: failed to run script: null pointer");
  return {};
}

util::Result<ScriptPtr> NewScriptWithOrigin(const IsolatePtr& iso, const ContextPtr& context,
                                            std::string_view source, std::string_view origin,
                                            bool eager) {
  IsolateReadLock lock(iso);
  internal::HandleUse ctx(context, lock.ptr());
  // A string_view need not end in NUL, so named copies supply the C strings and keep them alive
  // through the compile call.
  const std::string source_text = internal::CText(source);
  const std::string origin_text = internal::CText(origin);
  V8ScriptOut out = v8_scriptCompileOrigin(lock.ptr(), ctx.cell(), source_text.c_str(),
                                           origin_text.c_str(), eager);
  if (util::Error err =
          internal::CheckOut(out, lock.ptr(), v8_scriptDispose, "compile script with origin")) {
    return err;
  }
  return std::make_shared<Script>(iso, out.ptr);
}

}  // namespace jsengine
