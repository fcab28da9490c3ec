// One request on its way through the chain of layers and the route's handler, and the
// response being built for it. The response is sent whole after the chain returns, so a
// layer can still change status, headers and body after calling `Next`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "http/request.h"
#include "http/url.h"
#include "http/websocket.h"

namespace http {

class Context;
using Handler = std::function<void(Context&)>;
using HandlerChain = std::vector<Handler>;
using Params = std::vector<std::pair<std::string, std::string>>;

class Context {
 public:
  explicit Context(Request request);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Request& request() const { return request_; }
  // Hands the request's body over and leaves it empty: a handler that has read what it
  // needs of a large body lets it go before its own work, which may take a while.
  std::string TakeRequestBody() { return std::exchange(request_.body, {}); }
  const std::string& method() const { return request_.method; }
  const std::string& path() const { return request_.path; }

  // A named path value (":id" or "*filepath", given without the sign); empty when the
  // route has no such name.
  std::string_view Param(std::string_view name) const;
  const Params& params() const { return params_; }
  // The route pattern that matched ("/v1/extension/:id"); empty for none.
  const std::string& route() const { return route_; }

  // The first query value of `key`, decoded; nullopt when the key is absent.
  std::optional<std::string> Query(std::string_view key) const;
  const QueryValues& query_values() const;

  // Runs the rest of the chain. A layer that does not call it still has the rest run
  // after it returns, unless it called `Abort`.
  void Next();
  // Keeps the handlers after the current one from running.
  void Abort();
  bool aborted() const;

  int status() const { return status_; }
  void SetStatus(int status) { status_ = status; }
  Headers& response_headers() { return response_headers_; }
  const Headers& response_headers() const { return response_headers_; }
  void SetHeader(std::string_view name, std::string_view value) {
    response_headers_.Set(name, value);
  }
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }
  // Status, content type and body at once.
  void Write(int status, std::string_view content_type, std::string body);
  // Forgets status, headers, body and a requested upgrade.
  void ResetResponse();
  // Answers `status` (301, 307, ...) with `location`, or 414 when the location could not
  // be carried in a header field (a redirect that keeps a huge query).
  void Redirect(int status, std::string location);

  // Takes the connection over once the chain has returned: the handshake is answered
  // and `on_open` gets the connection. False, and nothing done, when the request is not
  // a WebSocket handshake.
  bool UpgradeWebSocket(WebSocketOpen on_open);
  const WebSocketOpen& websocket_open() const { return websocket_open_; }

  // For the router: the chain to run, the path values and the pattern that matched.
  void Route(std::shared_ptr<const HandlerChain> chain, Params params, std::string route);

 private:
  static constexpr std::size_t kAborted = static_cast<std::size_t>(-1) / 2;

  Request request_;
  Params params_;
  std::string route_;
  mutable std::optional<QueryValues> query_;
  std::shared_ptr<const HandlerChain> chain_;
  std::size_t index_ = 0;
  int status_ = 200;
  Headers response_headers_;
  std::string body_;
  WebSocketOpen websocket_open_;
};

}  // namespace http
