// A callable object: a host function made by NewFunction, or a view of a script function
// made by CastToFunction.
#pragma once

#include <cstdint>
#include <vector>

#include "jsengine/fwd.h"
#include "jsengine/object.h"
#include "jsengine/v8_types.h"
#include "util/error.h"

namespace jsengine {

class Function : public Object {
 public:
  // `record` is null for a view of a script function; `id` is its callback's registry id.
  Function(IsolatePtr iso, V8Cell* cell, V8CallbackPtr record, int64_t id);
  ~Function() override;

  // Calls the function with `receiver` as `this`; the result, or the failure with what
  // the function threw.
  util::Result<ValuePtr> Call(const ContextPtr& context, const ValuePtr& receiver,
                              const std::vector<ValuePtr>& args) const;
  // Releases the handle and cuts the route to the host callback: scripts that kept the
  // function get undefined from later calls.
  void Dispose() override;

 private:
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex record_mu_;
  V8CallbackPtr record_;
  int64_t id_;
};

// A host function: script calls of it run `callback` on the script's thread.
util::Result<FunctionPtr> NewFunction(const IsolatePtr& iso, const ContextPtr& context,
                                      HostCallback callback);

namespace internal {
FunctionPtr CreateFunction(IsolatePtr iso, V8Cell* cell, V8CallbackPtr record, int64_t id);
}  // namespace internal

}  // namespace jsengine
