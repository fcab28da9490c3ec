// Source text compiled for one context.
#pragma once

#include <string_view>

#include "jsengine/fwd.h"
#include "jsengine/handle.h"
#include "util/error.h"

namespace jsengine {

class Script : public Handle {
 public:
  Script(IsolatePtr iso, V8Cell* cell);

  // Runs the script in `context` (the one it was compiled in); its completion value, or
  // the failure with what it threw or its termination.
  util::Result<ValuePtr> Run(const ContextPtr& context) const;
  // Runs the script for its effects alone. Nothing is left to release afterwards, so a
  // caller never waits for the isolate again once the script has run: by then the
  // script's own callbacks may hold it, for as long as they like.
  util::Error RunForEffects(const ContextPtr& context) const;
};

// Compiles `source` with `origin` as its resource name (texts end at their first NUL);
// a syntax error fails with the engine's message, origin, line and columns.
util::Result<ScriptPtr> NewScriptWithOrigin(const IsolatePtr& iso, const ContextPtr& context,
                                            std::string_view source, std::string_view origin,
                                            bool eager);

}  // namespace jsengine
