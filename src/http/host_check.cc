/*
 * Splits off a port, compares the name with a fixed list, and checks the port only if one was
 * split off.
 */
#include "http/host_check.h"

#include <charconv>

#include "util/strings.h"

namespace http {

bool IsLoopbackHost(std::string_view host, std::uint16_t bound_port) {
  std::string_view name = host;
  std::string_view port;
  const std::size_t colon = host.rfind(':');
  const std::size_t bracket = host.rfind(']');
  // A colon inside the brackets belongs to the address: "[::1]" stays whole, while "[::1]:80"
  // splits into "[::1]" and "80".
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (!util::EqualFoldAscii(name, "localhost") && name != "127.0.0.1" && name != "[::1]") {
    return false;
  }
  if (colon != std::string_view::npos && name.size() == colon) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number, so "localhost:" and "localhost:80x" are refused.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() ||
        value != bound_port) {
      return false;
    }
  }
  return true;
}

}  // namespace http
