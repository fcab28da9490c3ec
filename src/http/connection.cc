/*
 * Carries a connection through a cycle of asynchronous steps: read the header, read the body,
 * resolve the route, run its chain, write the answer, then start over or close. Each pending step
 * holds a shared_ptr to the connection, which therefore lives until nothing is outstanding. A
 * chain runs in place when its route is non-blocking, otherwise on a worker that posts the result
 * back to the stream's executor before anything is written. `closed_` ends the cycle; it is set on
 * shutdown and also when the socket passes to a WebSocket.
 */
#include "http/connection.h"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <charconv>
#include <exception>

#include "http/host_check.h"
#include "http/url.h"
#include "http/websocket_session.h"
#include "util/excerpt.h"

namespace http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

std::string EndpointText(const asio::ip::tcp::socket& socket) {
  beast::error_code ec;
  const asio::ip::tcp::endpoint endpoint = socket.remote_endpoint(ec);
  if (ec) return "";
  const asio::ip::address address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

bool HasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

// The request as the router sees it; nullopt when its target cannot be decoded.
std::optional<Request> MakeRequest(bhttp::request<bhttp::string_body>& beast_request,
                                   const std::string& remote_address) {
  Request request;
  request.method = std::string(beast_request.method_string());
  request.target = std::string(beast_request.target());
  // The target is split before it is decoded, so an encoded question mark stays in the path:
  // "/a%3Fb?x=1" gives the raw path "/a%3Fb" and the raw query "x=1". Without a '?' the whole
  // target is the path.
  const std::size_t question = request.target.find('?');
  request.raw_path = request.target.substr(0, question);
  if (question != std::string::npos) request.raw_query = request.target.substr(question + 1);
  std::optional<std::string> path = PercentDecode(request.raw_path, false);
  if (!path) return std::nullopt;
  request.path = std::move(*path);
  request.version = beast_request.version();
  for (const auto& field : beast_request) {
    request.headers.Add(field.name_string(), field.value());
  }
  // Only the body is moved out; the method, target and header fields stay in `beast_request`,
  // where the upgrade check below and the later answer still read them.
  request.body = std::move(beast_request.body());
  request.remote_address = remote_address;
  request.websocket_handshake = beast::websocket::is_upgrade(beast_request);
  return request;
}

// True when every field fits in a header of the library's answers.
bool FieldsFit(const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (name.size() > kMaxHeaderFieldSize || value.size() > kMaxHeaderFieldSize) return false;
  }
  return true;
}

}  // namespace

void RequestParser::on_field_impl(bhttp::field name, beast::string_view name_string,
                                  beast::string_view value, beast::error_code& ec) {
  // Checked before the insert, which would throw. The error ends the parse, and OnHeader turns it
  // into a 431.
  if (name_string.size() > kMaxHeaderFieldSize || value.size() > kMaxHeaderFieldSize) {
    ec = bhttp::error::header_limit;
    return;
  }
  get().insert(name, name_string, value);
}

template <typename Step>
void Connection::Guarded(Step&& step) {
  // Nothing thrown by a step gets out to the thread that runs the I/O loop. The step is called
  // before this returns, so lambdas passed in may capture locals by reference.
  try {
    step();
  } catch (const std::exception& e) {
    core_->ReportFailure(
        fmt::format("http: connection from {} failed: {}", remote_address_, e.what()));
    Shutdown();
  } catch (...) {
    core_->ReportFailure(fmt::format("http: connection from {} failed", remote_address_));
    Shutdown();
  }
}

Connection::Connection(asio::ip::tcp::socket socket, std::shared_ptr<ServerCore> core)
    : stream_(std::move(socket)), core_(std::move(core)) {
  // Read once while the peer is still connected, so that reports made after the socket has closed
  // can still name it.
  remote_address_ = EndpointText(stream_.socket());
}

// For an upgraded connection this is the second removal, as Upgrade has already taken it off the
// list.
Connection::~Connection() { core_->RemoveConnection(this); }

void Connection::Start() {
  // Not possible in the constructor: shared_from_this needs a shared_ptr that already owns the
  // object.
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
}

void Connection::CloseNow() {
  // Posted, so it can be called from another thread, and Shutdown never runs inside the caller.
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Shutdown(); });
}

void Connection::Shutdown() {
  // Also keeps a late CloseNow away from `stream_` once Upgrade has moved it out.
  if (closed_) return;
  closed_ = true;
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  // Closing cancels pending operations; their handlers then run with an error and let go of the
  // connection.
  stream_.close();
}

void Connection::ReadHeader() {
  if (closed_) return;
  // A parser serves one message, so each request gets a new one. `buffer_` is kept, since it may
  // already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_->options.header_limit));
  // Lifts the library's default limit on request bodies.
  parser_->body_limit(boost::none);
  // This deadline also covers the idle wait between two requests on a kept-alive connection.
  stream_.expires_after(core_->options.header_timeout);
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->Guarded([&] { self->OnHeader(ec); });
                           });
}

void Connection::OnHeader(beast::error_code ec) {
  if (ec == bhttp::error::header_limit) {
    return AnswerBadRequest(bhttp::status::request_header_fields_too_large,
                            "431 Request Header Fields Too Large");
  }
  // The peer left, went quiet, or the socket was closed here: there is nobody to answer. Errors
  // past this check mean a malformed request.
  if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::bad_descriptor) {
    return Shutdown();
  }
  if (ec) return AnswerBadRequest(bhttp::status::bad_request, "400 Bad Request");
  // A closed server serves nothing more, even when its drop of this connection (posted
  // to the connection's thread) has not come yet.
  if (core_->IsClosed()) return Shutdown();
  // The body may take as long as the client needs.
  stream_.expires_never();

  const auto& header = parser_->get();
  const auto expect = header[bhttp::field::expect];
  // Such a client holds its body back until it sees the interim answer, so the body is read only
  // after that write has completed. Version 11 stands for HTTP/1.1.
  if (header.version() >= 11 && beast::iequals(expect, "100-continue")) {
    auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                        header.version());
    answer_ = interim;
    bhttp::async_write(stream_, *interim,
                       [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                         self->answer_.reset();
                         if (write_ec) return self->Shutdown();
                         self->ReadBody();
                       });
    return;
  }
  ReadBody();
}

void Connection::ReadBody() {
  // Most requests have no body: go on at once instead of through another read.
  if (parser_->is_done()) return OnBody({});
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->Guarded([&] { self->OnBody(ec); });
                    });
}

void Connection::OnBody(beast::error_code ec) {
  if (ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted ||
      ec == asio::error::eof || ec == asio::error::connection_reset) {
    return Shutdown();
  }
  if (ec) return AnswerBadRequest(bhttp::status::bad_request, "400 Bad Request");
  // The message outlives the parser because Finish still needs its method, version, keep-alive
  // wish and handshake fields.
  auto beast_request = std::make_shared<BeastRequest>(parser_->release());
  parser_.reset();
  std::optional<Request> request = MakeRequest(*beast_request, remote_address_);
  if (!request) return AnswerBadRequest(bhttp::status::bad_request, "400 Bad Request");

  auto ctx = std::make_shared<Context>(std::move(*request));
  const std::optional<std::string_view> host = ctx->request().headers.Get("Host");
  const bool refused =
      core_->options.loopback_hosts_only && host && !IsLoopbackHost(*host, core_->port);
  // A refusal is a Resolution too, so it goes through RunChain and Finish like a routed request.
  Resolution resolution =
      refused ? core_->router->Refusal(403, "text/plain; charset=utf-8", "403 Forbidden")
              : core_->router->Resolve(ctx->request());
  // Spares two thread switches. Such a chain must not wait for anything, since it holds up the I/O
  // thread it runs on.
  if (resolution.non_blocking) {
    RunChain(*ctx, std::move(resolution));
    return Finish(std::move(ctx), std::move(beast_request));
  }
  // No new read starts until Finish has answered, so a connection has one request in work at a
  // time, and `ctx` passes from thread to thread without being shared.
  core_->workers->Post([self = shared_from_this(), ctx = std::move(ctx),
                        beast_request = std::move(beast_request),
                        resolution = std::move(resolution)]() mutable {
    RunChain(*ctx, std::move(resolution));
    // Taken out beforehand: `self` is moved into the lambda in the next call, and the order in
    // which arguments are evaluated is not fixed.
    auto executor = self->stream_.get_executor();
    asio::post(executor, [self = std::move(self), ctx = std::move(ctx),
                          beast_request = std::move(beast_request)]() mutable {
      self->Guarded([&] { self->Finish(std::move(ctx), std::move(beast_request)); });
    });
  });
}

void Connection::RunChain(Context& ctx, Resolution resolution) {
  try {
    Router::Run(ctx, std::move(resolution));
  } catch (...) {
    // The server's own layers recover handlers; this only guards a chain without them.
    ctx.ResetResponse();
    // Must follow ResetResponse, which puts the status back to 200.
    ctx.SetStatus(500);
  }
}

void Connection::Finish(std::shared_ptr<Context> ctx, std::shared_ptr<BeastRequest> request) {
  if (ctx->websocket_open()) {
    Upgrade(std::move(ctx), std::move(request));
  } else {
    Respond(std::move(ctx), std::move(request));
  }
}

void Connection::Respond(std::shared_ptr<Context> ctx, std::shared_ptr<BeastRequest> request) {
  // The connection may have been closed while a worker ran the chain; the answer is then dropped.
  if (closed_) return;
  if (!FieldsFit(ctx->response_headers())) {
    core_->ReportFailure(fmt::format("http: answer to {} {} has a header field too large",
                                     util::Excerpt(std::string(request->method_string())),
                                     util::Excerpt(std::string(request->target()))));
    return AnswerBadRequest(bhttp::status::internal_server_error, "500 Internal Server Error");
  }
  const int status = ctx->status();
  // Once the server is closed, this answer is the last one, whatever the client asked for.
  const bool keep_alive = request->keep_alive() && !core_->IsClosed();
  const bool head = request->method() == bhttp::verb::head;

  auto fill = [&](auto& answer) {
    for (const auto& [name, value] : ctx->response_headers().fields()) {
      // The framing fields are worked out from the body actually sent; a handler's own could
      // contradict it. Other fields are inserted rather than set, so repeated ones such as
      // Set-Cookie all survive.
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) {
        continue;
      }
      answer.insert(name, value);
    }
    // Comes after the copied fields so that it has the last word on the Connection field.
    answer.keep_alive(keep_alive);
  };

  if (head || HasNoBody(status)) {
    auto answer = std::make_shared<bhttp::response<bhttp::empty_body>>(
        static_cast<bhttp::status>(status), request->version());
    fill(*answer);
    if (!HasNoBody(status)) {
      // A HEAD answer tells the length the GET body would have.
      std::uint64_t length = ctx->body().size();
      // A handler may skip building the body for HEAD and declare its length instead: an empty
      // body with "1234" announces 1234. A value that doesn't parse leaves the length at 0, and a
      // body that was built counts over any declared length.
      if (ctx->body().empty()) {
        if (auto declared = ctx->response_headers().Get("Content-Length")) {
          std::from_chars(declared->data(), declared->data() + declared->size(), length);
        }
      }
      answer->content_length(length);
    }
    answer_ = answer;
    bhttp::async_write(stream_, *answer,
                       [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                         self->OnWritten(keep_alive, ec);
                       });
    return;
  }

  auto answer = std::make_shared<bhttp::response<bhttp::string_body>>(
      static_cast<bhttp::status>(status), request->version());
  fill(*answer);
  answer->body() = std::move(ctx->body());
  // Derives Content-Length from the body, so the body has to be in place first.
  answer->prepare_payload();
  answer_ = answer;
  bhttp::async_write(stream_, *answer,
                     [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                       self->OnWritten(keep_alive, ec);
                     });
}

void Connection::Upgrade(std::shared_ptr<Context> ctx, std::shared_ptr<BeastRequest> request) {
  if (closed_) return;
  closed_ = true;  // the socket now belongs to the WebSocket
  core_->RemoveConnection(this);
  const Request& http_request = ctx->request();
  // `stream_` is moved from here on. `http_request` points into `ctx`, which stays alive until
  // Accept has returned.
  auto session = std::make_shared<WebSocketSession>(std::move(stream_), core_, http_request.target,
                                                    http_request.headers, remote_address_);
  session->Accept(std::move(*request), ctx->websocket_open());
}

void Connection::AnswerBadRequest(bhttp::status status, std::string_view text) {
  if (closed_) return;
  // The version is fixed because the request may have failed before its own was parsed. The
  // connection closes afterwards, since after a bad request it isn't known where the next one
  // begins.
  auto answer = std::make_shared<bhttp::response<bhttp::string_body>>(status, 11);
  answer->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  answer->set(bhttp::field::connection, "close");
  answer->body() = std::string(text);
  answer->prepare_payload();
  answer_ = answer;
  // The deadline may have been lifted for the body; set again, it keeps a peer that doesn't read
  // the answer from holding the connection open.
  stream_.expires_after(core_->options.header_timeout);
  bhttp::async_write(stream_, *answer,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->OnWritten(false, ec);
                     });
}

void Connection::OnWritten(bool keep_alive, beast::error_code ec) {
  answer_.reset();
  if (ec || !keep_alive) return Shutdown();
  // This only starts a read and returns, so a long run of requests doesn't deepen the stack.
  ReadHeader();
}

}  // namespace http::internal
