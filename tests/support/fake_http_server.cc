/*
 * Runs a scriptable HTTP/1.1 server on the loopback address inside the test process. Accept starts
 * one Serve coroutine for each connection; Serve reads a request, records it, finds and runs a
 * handler, waits out the reply's delay and has WriteReply send the head and body. Routes, recorded
 * requests and the connection count are shared between the io threads and the test's threads under
 * mu_. Handlers are copied out of the route table and run without that lock. The destructor joins
 * the io threads before the shared state goes away.
 */
#include "support/fake_http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <exception>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// Returns 0 to 15, or -1 for a character that is not a hex digit; 'b' gives 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style text: "a%20b+c" becomes "a b c". A malformed or cut-off escape such as "%2"
// or "%zz" is kept as it stands.
std::string DecodeQueryPart(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      // "%4A" gives 4 * 16 + 10 = 74, the letter J. The extra step of two, plus the loop's own,
      // passes the whole escape.
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// WriteReply leaves these two out of a reply's own headers and writes them itself from the
// framing, so that a reply cannot carry two conflicting lengths.
bool IsFramingHeader(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding");
}

// With these statuses HTTP ends the message at the head, so body bytes would be read as the start
// of the next reply.
bool StatusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string ReasonPhrase(int status) {
  // Beast answers "<unknown-status>" for a code it does not know; that becomes an empty phrase,
  // which HTTP allows.
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  return reason == "<unknown-status>" ? std::string() : std::string(reason);
}

// Accepts digits alone: a sign, a space, trailing text as in "12x", an empty string or a value
// beyond 64 bits gives nullopt.
std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Inclusive byte positions.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  // When false, first and last carry no meaning.
  bool satisfiable = true;
};

// The range a "Range: bytes=..." header asks of `size` bytes, clamped to the body.
// nullopt when the header is not one well-formed range (it is then ignored and the whole
// body is sent, as servers do); unsatisfiable when it asks for nothing inside the body.

std::optional<ByteRange> ParseRange(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view range_text = header.substr(kPrefix.size());
  // Several ranges would need a multipart reply, so such a header counts as no range.
  if (range_text.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t dash = range_text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view from = range_text.substr(0, dash);
  const std::string_view to = range_text.substr(dash + 1);
  if (from.empty()) {  // a suffix: the last N bytes
    const auto count = ParseDecimal(to);
    if (!count) return std::nullopt;
    if (*count == 0 || size == 0) return ByteRange{0, 0, false};
    // Of 10 bytes, "bytes=-3" gives 7 to 9, and "bytes=-50" is cut to 0 to 9 rather than wrapping
    // below zero.
    return ByteRange{size - std::min(*count, size), size - 1, true};
  }
  const auto first = ParseDecimal(from);
  if (!first) return std::nullopt;
  // The end for an open range such as "4-": of 10 bytes, 4 to 9. The size test keeps 0 - 1 from
  // wrapping round.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    const auto parsed = ParseDecimal(to);
    // A backward range such as "7-4" is malformed and ignored, while "4-99" of 10 bytes is well
    // formed and shortened to 4 to 9.
    if (!parsed || *parsed < *first) return std::nullopt;
    last = std::min(last, *parsed);
  }
  // Position 10 of a 10-byte body is already past the end, and an empty body has no valid first
  // position.
  if (*first >= size) return ByteRange{0, 0, false};
  return ByteRange{*first, last, true};
}

// Sends the whole body when no usable range was asked for, 416 when the range lies outside it, and
// otherwise 206 with the slice. announce_length affects just the whole-body case.
Reply ServeBytesReply(const std::string& bytes, const ServeOptions& options,
                      const RecordedRequest& request) {
  Reply reply;
  reply.pacing = options.pacing;
  reply.headers.emplace_back("Content-Type", options.content_type);
  if (options.ranges) reply.headers.emplace_back("Accept-Ranges", "bytes");
  const std::string range_header = request.Header("Range");
  // With ranges switched off the header is not even parsed, as if the server did not know it.
  const std::optional<ByteRange> range = options.ranges && !range_header.empty()
                                             ? ParseRange(range_header, bytes.size())
                                             : std::nullopt;
  if (!range) {
    reply.body = bytes;
    // Chunked framing delivers the body without telling the client its length in advance.
    if (!options.announce_length) reply.framing = BodyFraming::kChunked;
    return reply;
  }
  if (!range->satisfiable) {
    reply.status = 416;
    reply.headers.emplace_back("Content-Range", fmt::format("bytes */{}", bytes.size()));
    return reply;
  }
  std::uint64_t last = range->last;
  if (options.max_range_bytes > 0) {
    // Gives less than was asked: from 100 with a cap of 50, the last byte is 149. Content-Range
    // reports the shortened end, so the client can tell that it must ask again.
    last = std::min<std::uint64_t>(last, range->first + options.max_range_bytes - 1);
  }
  reply.status = 206;
  reply.headers.emplace_back("Content-Range",
                             fmt::format("bytes {}-{}/{}", range->first, last, bytes.size()));
  // Both ends are inclusive, hence the + 1.
  reply.body = bytes.substr(range->first, last - range->first + 1);
  return reply;
}

Reply NotFoundReply() { return Reply::Text(404, "404 page not found"); }

}  // namespace

// ---------------------------------------------------------------------------------------

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return {};
}

// Tells a header sent with an empty value from one not sent; Header returns an empty string for
// both.
bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return beast::iequals(header.first, name); });
}

// Returns the first match. The text is split before it is decoded, so an escaped separator stays
// in the value: "a=1%262&b" gives "1&2" for a. A key without "=", like b, gives an empty string,
// and a missing key gives nullopt.
std::optional<std::string> RecordedRequest::QueryValue(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (DecodeQueryPart(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : DecodeQueryPart(pair.substr(eq + 1));
  }
  return std::nullopt;
}

Reply Reply::Json(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

Reply Reply::Text(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return reply;
}

Reply Reply::Status(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// Appends without replacing, so a name already present is sent twice.
Reply& Reply::WithHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::WithDelay(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

Reply& Reply::WithFraming(BodyFraming how) {
  framing = how;
  return *this;
}

// A piece size of 0 sends the body in one write. Pacing has no effect on a repeated body.
Reply& Reply::WithPacing(std::size_t piece_size, std::chrono::milliseconds pause) {
  pacing = Pacing{piece_size, pause};
  return *this;
}

// May differ from the real body size, to imitate a cut-off transfer; it applies to Content-Length
// framing.
Reply& Reply::WithAnnouncedLength(std::uint64_t length) {
  announced_length = length;
  return *this;
}

// Sends the body over and over up to this length, so a large download needs little memory. Zero,
// or an empty body, means no repetition.
Reply& Reply::RepeatedTo(std::uint64_t length) {
  repeated_length = length;
  return *this;
}

Reply& Reply::Closing() {
  close = true;
  return *this;
}

// The request is still recorded and the delay still waited out; then the connection ends without a
// byte of reply.
Reply& Reply::Dropped() {
  drop = true;
  return *this;
}

// ---------------------------------------------------------------------------------------

class FakeHttpServer::Impl {
 public:
  Impl(FakeHttpServer* server, int io_threads) : server_(server), acceptor_(io_) {
    // Port 0 lets the system pick a free port, which is read back below once the socket is bound.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    // Accepting is queued before the threads start, because run() returns at once on a context
    // that has no work.
    asio::co_spawn(io_, Accept(), asio::detached);
    for (int i = 0; i < std::max(1, io_threads); ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }

  // Stopping the context abandons every pending read, write and timer; the coroutine
  // frames (and their sockets) are destroyed with the context, after the threads are
  // gone, so nothing runs against the server while it is torn down.
  ~Impl() {
    io_.stop();
    for (std::thread& thread : threads_) thread.join();
  }

  int port() const { return port_; }

 private:
  awaitable<void> Accept() {
    for (;;) {
      // Each connection gets its own strand, so its coroutine is not run by two io threads at the
      // same time.
      tcp::socket socket = co_await acceptor_.async_accept(asio::make_strand(io_), use_awaitable);
      int id = 0;
      {
        const std::lock_guard<std::mutex> lock(server_->mu_);
        // Ids start at 1 and grow with each accepted connection, so equal ids on two recorded
        // requests mean the connection was reused.
        id = ++server_->connections_;
      }
      boost::system::error_code ignored;
      // Sends small pieces at once instead of letting the system gather them, which would blur the
      // pacing. A failure here does no harm.
      socket.set_option(tcp::no_delay(true), ignored);
      // Taken before the call below moves the socket away, as the order in which arguments are
      // evaluated is not fixed.
      const auto executor = socket.get_executor();
      asio::co_spawn(executor, Serve(std::move(socket), id), asio::detached);
    }
  }

  static awaitable<void> Sleep(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(use_awaitable);
  }

  static awaitable<void> WriteBody(tcp::socket& socket, std::string_view body, const Pacing& pacing,
                                   bool chunked) {
    // A 10-byte body in pieces of 4 goes out as 4, 4 and 2 bytes with two pauses between them. An
    // empty body skips the loop, so a step of 0 cannot spin.
    const std::size_t piece = pacing.piece_size == 0 ? body.size() : pacing.piece_size;
    for (std::size_t offset = 0; offset < body.size(); offset += piece) {
      if (offset > 0) co_await Sleep(pacing.pause);
      const std::string_view part = body.substr(offset, piece);
      if (chunked) {
        // The chunk size is hexadecimal: 26 bytes are announced as "1a". The text must live until
        // the awaited write has finished.
        const std::string framed = fmt::format("{:x}\r\n{}\r\n", part.size(), part);
        co_await asio::async_write(socket, asio::buffer(framed), use_awaitable);
      } else {
        co_await asio::async_write(socket, asio::buffer(part), use_awaitable);
      }
    }
    // The zero-sized chunk marks the end and is needed even when the body is empty.
    if (chunked) {
      co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")),
                                 use_awaitable);
    }
  }

  // `piece` again and again until `length` bytes have been written.
  static awaitable<void> WriteRepeated(tcp::socket& socket, std::string_view piece,
                                       std::uint64_t length, bool chunked) {
    // Whole copies per write keep a large stream cheap to send.
    std::string block;
    while (block.size() < 64 * 1024) block += piece;
    // piece must not be empty, or filling the block would not end; WriteReply checks this. As the
    // block holds whole copies, restarting at its beginning keeps the pattern unbroken. With a
    // 3-byte piece the block is 65538 bytes, so a length of 200000 takes three full writes and one
    // of 3386.
    for (std::uint64_t sent = 0; sent < length;) {
      const std::string_view part = std::string_view(block).substr(
          0, static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - sent)));
      if (chunked) {
        const std::string framed = fmt::format("{:x}\r\n{}\r\n", part.size(), part);
        co_await asio::async_write(socket, asio::buffer(framed), use_awaitable);
      } else {
        co_await asio::async_write(socket, asio::buffer(part), use_awaitable);
      }
      sent += part.size();
    }
    if (chunked) {
      co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")),
                                 use_awaitable);
    }
  }

  static RecordedRequest ToRecord(const http::request<http::string_body>& message,
                                  int connection_id) {
    RecordedRequest record;
    record.method = std::string(message.method_string());
    record.target = std::string(message.target());
    // "/a?x=1" splits into the path "/a" and the query "x=1". Neither is decoded, so routes are
    // matched against the path as sent.
    const std::size_t question = record.target.find('?');
    record.path = record.target.substr(0, question);
    if (question != std::string::npos) record.query = record.target.substr(question + 1);
    for (const auto& field : message) {
      record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    record.body = message.body();
    record.connection_id = connection_id;
    return record;
  }

  Reply Answer(const RecordedRequest& request) const {
    Handler handler = server_->FindHandler(request.method, request.path);
    // HEAD falls back to the GET handler, which still sees "HEAD" as the method; WriteReply then
    // sends the head and holds back the body.
    if (!handler && request.method == "HEAD") handler = server_->FindHandler("GET", request.path);
    if (!handler) return NotFoundReply();
    // Without this a throwing handler would end in Serve's catch, and the client would see a
    // closed connection instead of a 500 with the reason.
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return Reply::Text(500, e.what());
    } catch (...) {
      return Reply::Text(500, "handler threw");
    }
  }

  awaitable<void> Serve(tcp::socket socket, int connection_id) {
    try {
      // Lives as long as the connection, since a read may already have taken in the start of the
      // next request.
      beast::flat_buffer buffer;
      for (;;) {
        // A parser handles a single message, so each request needs a new one.
        http::request_parser<http::string_body> parser;
        parser.header_limit(1 << 20);
        parser.body_limit(boost::none);
        co_await http::async_read_header(socket, buffer, parser, use_awaitable);
        // Such a client may hold its body back until it gets this interim answer, so the header is
        // read first and the body afterwards.
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          co_await asio::async_write(
              socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
              use_awaitable);
        }
        co_await http::async_read(socket, buffer, parser, use_awaitable);
        const bool client_keeps_alive = parser.get().keep_alive();
        const RecordedRequest request = ToRecord(parser.get(), connection_id);
        // Recorded before the handler and the delay, so a waiting test sees the request even if
        // the reply is slow or dropped.
        server_->Record(request);

        // The handler runs on this io thread, and one that blocks holds the thread up. The delay
        // below waits on a timer and leaves the thread free.
        const Reply reply = Answer(request);
        co_await Sleep(reply.delay);
        if (reply.drop) {
          boost::system::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          co_return;
        }
        const bool keep_alive = co_await WriteReply(socket, request, reply, client_keeps_alive);
        if (!keep_alive) {
          boost::system::error_code ignored;
          // Closes the sending side once the reply is written, which is how the client finds the
          // end of a kUntilClose body.
          socket.shutdown(tcp::socket::shutdown_send, ignored);
          co_return;
        }
      }
    } catch (const std::exception&) {
      // The client went away or sent something unreadable: the connection just ends.
    }
  }

  // Writes one reply; returns whether the connection may carry another request.
  static awaitable<bool> WriteReply(tcp::socket& socket, const RecordedRequest& request,
                                    const Reply& reply, bool client_keeps_alive) {
    const bool head = request.method == "HEAD";
    const bool no_body = StatusHasNoBody(reply.status);
    std::string_view body = no_body ? std::string_view() : std::string_view(reply.body);
    bool keep_alive = client_keeps_alive && !reply.close;

    std::string head_text =
        fmt::format("HTTP/1.1 {} {}\r\n", reply.status, ReasonPhrase(reply.status));
    for (const auto& [name, value] : reply.headers) {
      if (!IsFramingHeader(name)) head_text += fmt::format("{}: {}\r\n", name, value);
    }
    if (!no_body) {
      switch (reply.framing) {
        case BodyFraming::kContentLength: {
          // An explicit announced length wins, then the repeated length, then the size of the body
          // itself.
          const std::uint64_t announced = reply.announced_length.value_or(
              reply.repeated_length > 0 ? reply.repeated_length : body.size());
          head_text += fmt::format("Content-Length: {}\r\n", announced);
          // Cut to what was announced, so that surplus bytes are not taken for the next reply on
          // the same connection.
          if (announced < body.size()) body = body.substr(0, announced);
          // With 10 bytes of body and 25 announced, the client goes on waiting for 15 more, so the
          // connection must end. A repeated body longer than its piece also comes through here.
          if (announced > body.size()) keep_alive = false;
          break;
        }
        case BodyFraming::kChunked:
          head_text += "Transfer-Encoding: chunked\r\n";
          break;
        case BodyFraming::kUntilClose:
          keep_alive = false;
          break;
      }
    }
    // Written after the framing switch, which may still have turned keep_alive off.
    if (!keep_alive) head_text += "Connection: close\r\n";
    head_text += "\r\n";
    co_await asio::async_write(socket, asio::buffer(head_text), use_awaitable);
    // HEAD skips both branches: it gets the same head as GET, length included, and no body.
    if (!head && !no_body && reply.repeated_length > 0 && !body.empty()) {
      co_await WriteRepeated(socket, body, reply.repeated_length,
                             reply.framing == BodyFraming::kChunked);
    } else if (!head && !no_body) {
      co_await WriteBody(socket, body, reply.pacing, reply.framing == BodyFraming::kChunked);
    }
    co_return keep_alive;
  }

  FakeHttpServer* const server_;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------------------

FakeHttpServer::FakeHttpServer(int io_threads) {
  // Created in the body, when the mutex, routes and lists are ready, because the io threads use
  // them at once.
  impl_ = std::make_unique<Impl>(this, io_threads);
  port_ = impl_->port();
}

// Joins the io threads while the server's other members still exist.
FakeHttpServer::~FakeHttpServer() { impl_.reset(); }

std::string FakeHttpServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// The reply is kept in the handler and copied for each request.
void FakeHttpServer::Handle(const std::string& method, const std::string& path, Reply reply) {
  Handle(method, path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::Handle(const std::string& method, const std::string& path, Handler handler) {
  const std::lock_guard<std::mutex> lock(mu_);
  // Registering the same method and path again replaces the route; a request already being
  // answered keeps its copy of the old handler.
  routes_[{method, path}] = std::move(handler);
}

void FakeHttpServer::ServeBytes(const std::string& path, std::string bytes, ServeOptions options) {
  // FindHandler copies the handler for each request; sharing the bytes keeps that copy cheap
  // however large they are.
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  Handle("GET", path, [shared, options = std::move(options)](const RecordedRequest& request) {
    return ServeBytesReply(*shared, options, request);
  });
}

Handler FakeHttpServer::FindHandler(const std::string& method, const std::string& path) const {
  const std::lock_guard<std::mutex> lock(mu_);
  if (const auto exact = routes_.find({method, path}); exact != routes_.end()) {
    return exact->second;
  }
  const Handler* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& [key, handler] : routes_) {
    const auto& [route_method, route_path] = key;
    if (route_method != method || route_path.empty() || route_path.back() != '*') continue;
    const std::string_view prefix(route_path.data(), route_path.size() - 1);
    if (path.compare(0, prefix.size(), prefix) == 0 && (!best || prefix.size() >= best_length)) {
      best = &handler;
      best_length = prefix.size();
    }
  }
  return best ? *best : Handler();
}

void FakeHttpServer::Record(RecordedRequest request) {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(request));
  }
  // Notified after the lock is released, so a woken waiter can take it straight away.
  recorded_.notify_all();
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::RequestsTo(std::string_view method,
                                                        std::string_view path) const {
  const std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedRequest> matching;
  for (const RecordedRequest& request : requests_) {
    if (request.method == method && request.path == path) matching.push_back(request);
  }
  return matching;
}

bool FakeHttpServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns at once if enough requests are already there, and false if the time runs out first.
  // The count starts again after ClearRequests.
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// The connection count is left alone, so connection ids keep rising.
void FakeHttpServer::ClearRequests() {
  const std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

int FakeHttpServer::connections() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

}  // namespace testsupport
