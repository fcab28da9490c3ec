// Whether a Host header names this machine's loopback interface. Pages that rebind a
// domain of theirs to 127.0.0.1 still send their own name, so checking the name keeps
// them away from the local API without getting in the way of any local client.
#pragma once

#include <cstdint>
#include <string_view>

namespace http {

// "127.0.0.1", "localhost" and "[::1]" (letters in any case), alone or with ":port"
// where the port is `bound_port`.
bool IsLoopbackHost(std::string_view host, std::uint16_t bound_port);

}  // namespace http
