/*
 * Holds a position in the handler chain and the response being built. Route installs the chain,
 * Next walks it, and the handlers fill in status, headers and body for the caller to send. Abort
 * moves the position past the end instead of throwing, so handlers already on the stack still
 * finish normally.
 */
#include "http/context.h"

namespace http {

Context::Context(Request request) : request_(std::move(request)) {}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

const QueryValues& Context::query_values() const {
  // Parsed on first use and kept. This writes to the object despite the const, so two threads must
  // not make the first call together.
  if (!query_) query_ = ParseQuery(request_.raw_query);
  return *query_;
}

std::optional<std::string> Context::Query(std::string_view key) const {
  for (const auto& [name, value] : query_values()) {
    if (name == key) return value;
  }
  return std::nullopt;
}

void Context::Next() {
  if (chain_ == nullptr) return;
  // The index is shared with the callers up the chain, so each handler runs once.
  while (index_ < chain_->size()) {
    // Advanced before the call, so a nested Next starts at the following handler. In a chain of
    // three, the first handler's Next runs the other two and leaves the index at 3, which ends the
    // outer loop too.
    const Handler& handler = (*chain_)[index_++];
    handler(*this);
  }
}

void Context::Abort() { index_ = kAborted; }

bool Context::aborted() const { return index_ >= kAborted; }

void Context::Write(int status, std::string_view content_type, std::string body) {
  status_ = status;
  response_headers_.Set("Content-Type", content_type);
  body_ = std::move(body);
}

void Context::ResetResponse() {
  status_ = 200;
  response_headers_.Clear();
  body_.clear();
  // A handler that failed after asking for the upgrade gets its error answer instead.
  websocket_open_ = nullptr;
}

void Context::Redirect(int status, std::string location) {
  ResetResponse();
  if (location.size() > kMaxHeaderFieldSize) {
    Write(414, "text/plain; charset=utf-8", "414 URI Too Long");
    return;
  }
  SetStatus(status);
  SetHeader("Location", location);
}

bool Context::UpgradeWebSocket(WebSocketOpen on_open) {
  // An empty callback is turned down because a set `websocket_open_` is what marks the upgrade as
  // requested.
  if (!request_.websocket_handshake || !on_open) return false;
  websocket_open_ = std::move(on_open);
  status_ = 101;
  return true;
}

void Context::Route(std::shared_ptr<const HandlerChain> chain, Params params, std::string route) {
  chain_ = std::move(chain);
  index_ = 0;
  params_ = std::move(params);
  route_ = std::move(route);
}

}  // namespace http
