// A scriptable HTTP/1.1 server on 127.0.0.1 that stands in for the outside peers (the
// store, the local agent, package servers). Tests register canned or computed replies
// per method and path; every request that reaches the server is recorded.
//
// Replies can be shaped the way misbehaving or slow peers answer: a pause before the
// status line, a body sent in paced pieces, chunked or connection-delimited bodies, a
// Content-Length that promises more than is sent, or a connection dropped unanswered.
// Waiting is done with timers on the io threads, so a slow reply never holds up other
// connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  // As sent on the request line: path and query.
  std::string target;
  // The target up to "?", not decoded.
  std::string path;
  // The target after "?", not decoded; empty when there is none.
  std::string query;
  HttpHeaderList headers;
  std::string body;
  // Which accepted connection carried the request, counted from 1; equal ids show
  // that a client kept the connection alive.
  int connection_id = 0;

  // The first header of this name, matched without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first query value of this key, decoded ("+" is a space, %XX escapes);
  // nullopt when the key is absent.
  std::optional<std::string> QueryValue(std::string_view key) const;
};

// How the end of a body is told to the client.
enum class BodyFraming {
  kContentLength,  // Content-Length header (the default)
  kChunked,        // Transfer-Encoding: chunked, no Content-Length
  kUntilClose,     // neither: the body ends when the server closes the connection
};

// Sends a body in pieces of `piece_size` bytes with `pause` before every piece but the
// first. A zero piece size sends the body at once.
struct Pacing {
  std::size_t piece_size = 0;
  std::chrono::milliseconds pause{0};
};

struct Reply {
  int status = 200;
  HttpHeaderList headers;
  std::string body;
  // Waited before anything is sent: a peer that hangs before answering.
  std::chrono::milliseconds delay{0};
  BodyFraming framing = BodyFraming::kContentLength;
  Pacing pacing;
  // Content-Length to announce instead of the body's size. When it is larger, the
  // body is cut short and the connection is closed after it, as a peer that dies
  // mid-transfer does.
  std::optional<std::uint64_t> announced_length;
  // When non-zero, `body` is sent over and over until this many bytes have gone out
  // (the last copy cut short): a peer that streams far more than any client should keep.
  // A client that stops reading ends it early.
  std::uint64_t repeated_length = 0;
  // Close the connection after this reply.
  bool close = false;
  // Close the connection after `delay` without sending anything.
  bool drop = false;

  // Builders, so replies read in one expression without designated initializers (which
  // -Wextra flags for every member left out).
  static Reply Status(int status, std::string body = {});
  static Reply Json(int status, std::string body);
  static Reply Text(int status, std::string body);
  Reply& WithHeader(std::string name, std::string value);
  Reply& WithDelay(std::chrono::milliseconds wait);
  Reply& WithFraming(BodyFraming how);
  Reply& WithPacing(std::size_t piece_size, std::chrono::milliseconds pause);
  Reply& WithAnnouncedLength(std::uint64_t length);
  Reply& RepeatedTo(std::uint64_t length);
  Reply& Closing();
  Reply& Dropped();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// Options of a static body served with `ServeBytes`.
struct ServeOptions {
  // Answer "Range: bytes=..." with 206 and announce "Accept-Ranges: bytes"; when off,
  // every GET gets the whole body with 200.
  bool ranges = true;
  // Announce Content-Length on 200 answers (and on HEAD); when off, 200 bodies are sent
  // chunked and HEAD carries no length.
  bool announce_length = true;
  // When non-zero, a 206 carries at most this many bytes of the asked range (its
  // Content-Range tells what was sent): a server that answers ranges short.
  std::size_t max_range_bytes = 0;
  Pacing pacing = {};
  std::string content_type = "application/octet-stream";
};

class FakeHttpServer {
 public:
  // Listens on 127.0.0.1 on a free port at once; `io_threads` serve the connections.
  explicit FakeHttpServer(int io_threads = 4);
  // Stops serving, closes every connection and joins the io threads.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string url() const;
  int port() const { return port_; }

  // Registers (or replaces) the answer for a method and a path. A path ending in "*"
  // matches every path that starts with what comes before the "*"; an exact path wins
  // over such a prefix, and a longer prefix over a shorter one. HEAD falls back to the
  // GET route and is answered with the GET reply's headers (its Content-Length
  // included) and no body. Unknown routes answer 404 "404 page not found".
  void Handle(const std::string& method, const std::string& path, Reply reply);
  // Computes the answer per request. Handlers run on an io thread: they must return
  // promptly (use Reply::delay to make the client wait) and must not block on the test.
  // A handler that throws answers 500 with the exception's text.
  void Handle(const std::string& method, const std::string& path, Handler handler);
  // Serves `bytes` at `path` for GET and HEAD, with byte ranges as the options say.
  void ServeBytes(const std::string& path, std::string bytes, ServeOptions options = {});

  // Every request received so far, in arrival order (recorded once its body is read).
  std::vector<RecordedRequest> requests() const;
  // Those with this method and path.
  std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view path) const;
  // Waits until at least `count` requests have been recorded; false on time-out.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  void ClearRequests();
  // Connections accepted so far.
  int connections() const;

 private:
  class Impl;

  Handler FindHandler(const std::string& method, const std::string& path) const;
  void Record(RecordedRequest request);

  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  int connections_ = 0;
  int port_ = 0;
  // Last: its destructor joins the io threads before the state above goes away.
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
