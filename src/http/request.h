// A request as the router and the handlers see it: read whole, target decoded.
#pragma once

#include <string>

#include "http/headers.h"

namespace http {

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // as received: path and query, still encoded
  std::string raw_path;   // the target up to "?", still encoded
  std::string path;       // `raw_path` percent-decoded; routes match on it
  std::string raw_query;  // the target after "?", still encoded
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  std::string remote_address;  // "127.0.0.1:54321"
  bool websocket_handshake = false;
};

}  // namespace http
