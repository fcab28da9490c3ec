// The host call pattern shared by the wrapper operations: turn a result record into a
// failure or hand its cell on.
#pragma once

#include <string>
#include <string_view>

#include "jsengine/exception.h"
#include "jsengine/v8_types.h"
#include "util/error.h"

namespace jsengine::internal {

using CellRelease = void (*)(V8IsolatePtr, V8Cell*);

// A NUL-terminated copy of a host text, which the engine reads up to its first NUL.
inline std::string CText(std::string_view text) {
  return std::string(text.substr(0, text.find('\0')));
}

// "v8: failed to <what>: <exception>" when the engine caught one (the cell that came
// with it is released), "v8: failed to <what>: null pointer" when no cell came back,
// else an empty error and `out.ptr` is the caller's.
template <typename Out>
util::Error CheckOut(Out& out, V8IsolatePtr isolate, CellRelease release, std::string_view what) {
  util::Error caught = ExceptionFromRecord(out.exception);
  out.exception = V8Exception{};
  if (caught) {
    if (out.ptr != nullptr) release(isolate, out.ptr);
    out.ptr = nullptr;
    return util::Wrap(caught, "v8: failed to " + std::string(what));
  }
  if (out.ptr == nullptr)
    return util::NewError("v8: failed to " + std::string(what) + ": null pointer");
  return util::Error();
}

}  // namespace jsengine::internal
