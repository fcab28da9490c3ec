// A promise the host settles later, often from another thread. The resolver's own value
// is the promise: hand it to the script with SetReturnValue.
#pragma once

#include "jsengine/fwd.h"
#include "jsengine/object.h"
#include "util/error.h"

namespace jsengine {

class PromiseResolver : public Object {
 public:
  PromiseResolver(IsolatePtr iso, V8Cell* cell);

  // Settle the promise (a later settlement changes nothing). Called outside any script
  // call, they run the reactions made ready (the script's `then` callbacks and `await`
  // continuations) before returning. False when anything was disposed or refused.
  bool Resolve(const ContextPtr& context, const ValuePtr& value) const;
  bool Reject(const ContextPtr& context, const ValuePtr& value) const;
};

util::Result<PromiseResolverPtr> NewPromiseResolver(const IsolatePtr& iso,
                                                    const ContextPtr& context);

}  // namespace jsengine
