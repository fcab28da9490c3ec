// Opens a page in the desktop's browser through its URL opener, without waiting.
#pragma once

#include <string>

#include "util/error.h"

namespace web {

inline constexpr char kURLOpener[] = "xdg-open";

// Starts `program` (looked up on the PATH) with `url` as its one argument, without a
// shell, and returns once it runs; a thread of its own reaps it when it ends.
util::Error StartURLOpener(const std::string& program, const std::string& url);

}  // namespace web
