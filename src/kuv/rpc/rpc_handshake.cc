/*
 * Checks the Host and Origin headers of a handshake and takes addresses apart. CheckRPCHandshake
 * tests the Host without its port first. A present Origin must then match the whole Host header,
 * port included, ignoring ASCII case.
 */
#include "kuv/rpc/rpc_handshake.h"

#include "http/host_check.h"
#include "util/excerpt.h"
#include "util/json.h"
#include "util/strings.h"

namespace kuv {
namespace {

// "name" or "name:port", where the name may be a bracketed IPv6 address.
std::string_view HostName(std::string_view host) {
  const std::size_t colon = host.rfind(':');
  const std::size_t bracket = host.rfind(']');
  if (colon == std::string_view::npos) return host;
  // In "[::1]" the last colon is inside the brackets, so nothing is cut; "[::1]:8080" gives
  // "[::1]".
  if (bracket != std::string_view::npos && colon < bracket) return host;
  return host.substr(0, colon);
}

}  // namespace

std::string OriginHost(std::string_view origin) {
  const std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return "";
  std::string_view authority = origin.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  return std::string(authority);
}

util::Error CheckRPCHandshake(const http::Headers& headers) {
  const std::optional<std::string_view> host = headers.Get("Host");
  if (host && !http::IsLoopbackHost(HostName(*host), 0)) {
    return util::Errorf("request host {} not allowed", util::Quote(util::Excerpt(*host)));
  }
  const std::optional<std::string_view> origin = headers.Get("Origin");
  if (!origin) return util::Error();
  const std::string origin_host = OriginHost(*origin);
  // An Origin of "null" has no "://", so its host is empty and it is refused.
  if (origin_host.empty() || !host || !util::EqualFoldAscii(origin_host, *host)) {
    return util::Errorf("request origin {} not allowed", util::Quote(util::Excerpt(*origin)));
  }
  return util::Error();
}

std::string ClientIP(std::string_view remote_address) {
  std::string_view name = HostName(remote_address);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return std::string(name);
}

}  // namespace kuv
