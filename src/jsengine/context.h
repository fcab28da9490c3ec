// One global environment inside an isolate.
#pragma once

#include "jsengine/fwd.h"
#include "jsengine/handle.h"
#include "util/error.h"

namespace jsengine {

class Context : public Handle {
 public:
  Context(IsolatePtr iso, V8Cell* cell);

  // A new wrapper of the global object on each call; the caller disposes each.
  util::Result<ObjectPtr> Global() const;
};

util::Result<ContextPtr> NewContext(const IsolatePtr& iso);

}  // namespace jsengine
