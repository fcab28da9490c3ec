// Who may open the platform channel. Browsers send an Origin header with every
// WebSocket handshake, so a page of another site is refused unless it is the server's
// own; local programs send none. The Host must name the loopback interface, which keeps
// out pages that rebind their domain to 127.0.0.1.
#pragma once

#include <string>
#include <string_view>

#include "http/headers.h"
#include "util/error.h"

namespace kuv {

// Empty when the handshake may go on, else why it is refused.
util::Error CheckRPCHandshake(const http::Headers& headers);

// The host part of an Origin ("http://127.0.0.1:8080/" gives "127.0.0.1:8080"); empty
// when it has none.
std::string OriginHost(std::string_view origin);

// The address of "ip:port" or "[ip]:port" without its port or brackets.
std::string ClientIP(std::string_view remote_address);

}  // namespace kuv
