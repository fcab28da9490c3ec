// The two layers every server puts first: a log line per answered request, and the
// recovery that turns a handler's escaping exception into a bare 500.
#pragma once

#include <functional>
#include <string_view>

#include "http/context.h"

namespace http {

using LineSink = std::function<void(std::string_view line)>;

// After the request was handled, writes one line (with its line feed) such as
// "[HTTP] 2026/01/02 - 15:04:05 | 200 |   1.234ms | 127.0.0.1 | GET "/v1/status/ping"".
Handler RequestLogLayer(LineSink sink);

// Catches what the rest of the chain throws: the answer becomes 500 with an empty body
// and no headers, and the failure goes to `sink` (standard error when empty).
Handler RecoveryLayer(LineSink sink = {});

}  // namespace http
