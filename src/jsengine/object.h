// A script object: a value with properties.
#pragma once

#include <string_view>

#include "jsengine/fwd.h"
#include "jsengine/value.h"
#include "util/error.h"

namespace jsengine {

class Object : public Value {
 public:
  Object(IsolatePtr iso, V8Cell* cell);

  // Assigns the property named by `name` (up to its first NUL); false when the engine
  // refused it or a setter threw.
  bool SetProperty(const ContextPtr& context, std::string_view name, const ValuePtr& value) const;
  // Adds the property `name` as SetProperty would add a new one, except that its value is
  // made only when a script first reads it (or asks for its descriptor): by `producer`,
  // called with this object as `this` and no arguments. Until then nothing of the value
  // exists. False when the property cannot be added that way (the name is already on
  // the object or its prototype chain, the object takes no new properties, the engine
  // refused): SetProperty with the value itself then does what it always did.
  bool SetLazyProperty(const ContextPtr& context, std::string_view name,
                       const FunctionPtr& producer) const;
  // True when the property is gone afterwards (also when it never existed).
  bool DeleteProperty(const ContextPtr& context, std::string_view name) const;
  // Reads the property (undefined when missing); fails with what a getter threw.
  util::Result<ValuePtr> GetProperty(const ContextPtr& context, std::string_view name) const;
};

// A plain empty object of the context.
util::Result<ObjectPtr> NewObject(const IsolatePtr& iso, const ContextPtr& context);

namespace internal {
ObjectPtr CreateObject(IsolatePtr iso, V8Cell* cell);
}  // namespace internal

}  // namespace jsengine
