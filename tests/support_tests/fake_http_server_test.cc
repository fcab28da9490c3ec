/*
 * Tests the fake HTTP server over loopback sockets, checking both what it sends and what it
 * records. Tests register replies by method and path, build request text mostly with Request(),
 * and send it through RawClient. Fetch() does this on a new connection and parses one response,
 * while reading raw text up to the close shows framing that a parser would hide. Tests that need
 * several exchanges on one connection keep a RawClient, whose buffer_ carries bytes read too far
 * into the next read.
 */
#include "support/fake_http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using testing::ElementsAre;
using testing::Pair;
using namespace std::chrono_literals;

// A client that speaks raw HTTP/1.1, so the tests see the exact framing on the wire.
class RawClient {
 public:
  explicit RawClient(int port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void Send(const std::string& text) { asio::write(socket_, asio::buffer(text)); }

  // Everything until the server closes the connection.
  std::string ReadToClose() {
    // Starts with what an earlier read already took off the socket, which would otherwise be
    // missing from the result.
    std::string out(buffer_.begin(), buffer_.end());
    buffer_.clear();
    boost::system::error_code ec;
    // The end of the stream is reported as an error, so ec takes it in place of an exception; the
    // bytes received before it are in out.
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }

  std::string ReadUntil(const std::string& delimiter) {
    // read_until may take in more than it was asked for; n ends just after the delimiter, and the
    // rest stays in buffer_ for the next read.
    const std::size_t n = asio::read_until(socket_, asio::dynamic_buffer(buffer_), delimiter);
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  // One parsed response; `head` skips the body as the answer to a HEAD request.
  http::response<http::string_body> ReadResponse(bool head = false) {
    http::response_parser<http::string_body> parser;
    // A HEAD answer may declare a length without sending a body, so without the skip the parser
    // would wait for bytes that never come.
    parser.skip(head);
    parser.body_limit(boost::none);
    beast::flat_buffer flat;
    // Leftover bytes go into the parse buffer first, so parsing resumes exactly where the last
    // read stopped.
    auto prepared = flat.prepare(buffer_.size());
    asio::buffer_copy(prepared, asio::buffer(buffer_));
    flat.commit(buffer_.size());
    buffer_.clear();
    http::read(socket_, flat, parser);
    const auto rest = flat.data();
    // What was read past this response, such as the start of the next pipelined one, goes back for
    // the following call.
    buffer_.assign(static_cast<const char*>(rest.data()), rest.size());
    return parser.release();
  }

 private:
  // Declared before socket_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
  std::string buffer_;
};

// Each line in extra_headers must bring its own CRLF. An empty body gets no Content-Length, which
// in an HTTP/1.1 request means that there is no body.
std::string Request(const std::string& method, const std::string& target,
                    const std::string& extra_headers = "", const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

http::response<http::string_body> Fetch(int port, const std::string& request_text,
                                        bool head = false) {
  RawClient client(port);
  client.Send(request_text);
  return client.ReadResponse(head);
}

TEST(FakeHttpServerTest, RoutesAndRecording) {
  FakeHttpServer server;
  server.Handle("GET", "/v1/launch/channel-list", Reply::Json(200, R"({"list":["stable"]})"));
  // This pattern also matches /v1/extensions/abc/updates and is registered before the longer one,
  // so the answer "abc" cannot come from simply taking the first match.
  server.Handle("GET", "/v1/extensions/*", Reply::Text(200, "any extension"));
  server.Handle("GET", "/v1/extensions/abc/*", Reply::Text(200, "abc"));
  server.Handle("PUT", "/v1/analytics/batch", [](const RecordedRequest& request) {
    return Reply::Text(201, "got " + request.body);
  });
  server.Handle("GET", "/boom", [](const RecordedRequest&) -> Reply {
    throw std::runtime_error("handler failed");
  });

  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/v1/launch/channel-list?platform=linux", 200, R"({"list":["stable"]})"},
      {"GET", "/v1/extensions/xyz/updates", 200, "any extension"},
      {"GET", "/v1/extensions/abc/updates", 200, "abc"},  // the longer prefix wins
      {"POST", "/v1/launch/channel-list", 404, "404 page not found"},
      {"GET", "/nowhere", 404, "404 page not found"},
      {"GET", "/boom", 500, "handler failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto response = Fetch(server.port(), Request(c.method, c.target));
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.body);
  }

  const auto put = Fetch(server.port(), Request("PUT", "/v1/analytics/batch?a=1+2&b=%2B3&c",
                                                "Content-Type: application/json\r\n", "{}"));
  EXPECT_EQ(put.result_int(), 201);
  EXPECT_EQ(put.body(), "got {}");

  const auto recorded = server.RequestsTo("PUT", "/v1/analytics/batch");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].target, "/v1/analytics/batch?a=1+2&b=%2B3&c");
  EXPECT_EQ(recorded[0].query, "a=1+2&b=%2B3&c");
  EXPECT_EQ(recorded[0].body, "{}");
  // Sent as Content-Type and looked up in lower case, so the lookup must ignore case.
  EXPECT_EQ(recorded[0].Header("content-type"), "application/json");
  // A plus decodes to a space and %2B to a plus. The bare c is present with an empty value, unlike
  // d, which is absent and gives nullopt.
  EXPECT_EQ(recorded[0].QueryValue("a"), "1 2");
  EXPECT_EQ(recorded[0].QueryValue("b"), "+3");
  EXPECT_EQ(recorded[0].QueryValue("c"), "");
  EXPECT_EQ(recorded[0].QueryValue("d"), std::nullopt);
  // Requests without a route and the one whose handler threw are recorded as well: six cases and
  // the PUT make seven.
  EXPECT_EQ(server.requests().size(), std::size(cases) + 1);
}

TEST(FakeHttpServerTest, HeadFallsBackToGetWithItsLengthAndNoBody) {
  FakeHttpServer server;
  server.Handle("GET", "/file", Reply::Text(200, "0123456789"));
  server.Handle("GET", "/chunked", Reply::Text(200, "abc").WithFraming(BodyFraming::kChunked));

  // Both answers on one connection: a HEAD body would corrupt the second response.
  RawClient client(server.port());
  // All three requests go out in one write, so the server has to answer them in order on the same
  // connection.
  client.Send(Request("HEAD", "/file") + Request("HEAD", "/chunked") + Request("GET", "/file"));
  const auto file = client.ReadResponse(/*head=*/true);
  EXPECT_EQ(file.result_int(), 200);
  // The length is that of the ten-byte body a GET would return.
  EXPECT_EQ(file[http::field::content_length], "10");
  const auto no_length = client.ReadResponse(/*head=*/true);
  // A chunked reply has no length to declare, so its HEAD answer leaves the header out.
  EXPECT_EQ(no_length.count(http::field::content_length), 0u);
  EXPECT_EQ(client.ReadResponse().body(), "0123456789");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].connection_id, requests[2].connection_id);
  EXPECT_EQ(server.connections(), 1);
}

TEST(FakeHttpServerTest, ServeBytesRanges) {
  FakeHttpServer server;
  const std::string bytes = "0123456789";
  server.ServeBytes("/ranged", bytes);
  ServeOptions plain;
  plain.ranges = false;
  server.ServeBytes("/plain", bytes, plain);
  ServeOptions short_ranges;
  // Caps one range answer at three bytes, so a request for 2-8 comes back as 2-4.
  short_ranges.max_range_bytes = 3;
  server.ServeBytes("/short", bytes, short_ranges);
  ServeOptions unsized;
  unsized.announce_length = false;
  server.ServeBytes("/unsized", bytes, unsized);

  struct Case {
    std::string path, range;
    unsigned status;
    std::string content_range, body;
  };
  // Ranges include both ends: 2-5 is four bytes, and -4 means the last four, 6-9 of ten. A range
  // starting at the end or beyond gets 416 with the total size, while an unknown unit is ignored
  // and the whole body is sent with 200.
  const Case cases[] = {
      {"/ranged", "", 200, "", bytes},
      {"/ranged", "bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"/ranged", "bytes=2-5", 206, "bytes 2-5/10", "2345"},
      {"/ranged", "bytes=8-20", 206, "bytes 8-9/10", "89"},  // clamped at the end
      {"/ranged", "bytes=7-", 206, "bytes 7-9/10", "789"},
      {"/ranged", "bytes=-4", 206, "bytes 6-9/10", "6789"},
      {"/ranged", "bytes=10-12", 416, "bytes */10", ""},
      {"/ranged", "bytes=0-1,4-5", 200, "", bytes},  // several ranges: whole body
      {"/ranged", "items=0-1", 200, "", bytes},
      {"/plain", "bytes=0-0", 200, "", bytes},
      {"/short", "bytes=2-8", 206, "bytes 2-4/10", "234"},
      {"/unsized", "bytes=1-2", 206, "bytes 1-2/10", "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    const std::string header = c.range.empty() ? "" : "Range: " + c.range + "\r\n";
    const auto response = Fetch(server.port(), Request("GET", c.path, header));
    EXPECT_EQ(response.result_int(), c.status);
    // A missing header reads as an empty string, so the cases with an empty content_range also
    // check that none was sent.
    EXPECT_EQ(response[http::field::content_range], c.content_range);
    EXPECT_EQ(response.body(), c.body);
  }

  const auto ranged_head = Fetch(server.port(), Request("HEAD", "/ranged"), /*head=*/true);
  EXPECT_EQ(ranged_head[http::field::content_length], "10");
  EXPECT_EQ(ranged_head[http::field::accept_ranges], "bytes");
  const auto plain_head = Fetch(server.port(), Request("HEAD", "/plain"), /*head=*/true);
  // With ranges switched off, the server does not advertise them either.
  EXPECT_EQ(plain_head.count(http::field::accept_ranges), 0u);
  const auto unsized_head = Fetch(server.port(), Request("HEAD", "/unsized"), /*head=*/true);
  EXPECT_EQ(unsized_head.result_int(), 200);
  // Only the Content-Length is withheld: the range case for the same path above still names the
  // total of 10.
  EXPECT_EQ(unsized_head.count(http::field::content_length), 0u);
}

TEST(FakeHttpServerTest, BodyFramingOnTheWire) {
  FakeHttpServer server;
  server.Handle(
      "GET", "/chunked",
      Reply::Text(200, "hello world").WithFraming(BodyFraming::kChunked).WithPacing(5, 1ms));
  server.Handle("GET", "/until-close",
                Reply::Text(200, "all of it").WithFraming(BodyFraming::kUntilClose));
  // Declares 100 bytes but holds 7, as a transfer that breaks off midway.
  server.Handle("GET", "/cut", Reply::Text(200, "partial").WithAnnouncedLength(100));
  server.Handle("GET", "/no-content", Reply::Status(204, "ignored"));

  // Asking for Connection: close lets ReadToClose finish. The cut is made after the blank line, so
  // the second half holds the body bytes exactly as sent.
  const auto wire = [&](const std::string& target) {
    RawClient client(server.port());
    client.Send(Request("GET", target, "Connection: close\r\n"));
    const std::string text = client.ReadToClose();
    const std::size_t split = text.find("\r\n\r\n");
    return std::make_pair(text.substr(0, split + 4), text.substr(split + 4));
  };

  const auto [chunked_head, chunked_body] = wire("/chunked");
  EXPECT_THAT(chunked_head, testing::HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(chunked_head, testing::Not(testing::HasSubstr("Content-Length")));
  // Pacing by five bytes cuts the eleven-byte text into "hello", " worl" and "d", each sent as its
  // own chunk, and the zero-size chunk ends the body.
  EXPECT_EQ(chunked_body, "5\r\nhello\r\n5\r\n worl\r\n1\r\nd\r\n0\r\n\r\n");

  const auto [close_head, close_body] = wire("/until-close");
  EXPECT_THAT(close_head, testing::Not(testing::HasSubstr("Content-Length")));
  EXPECT_THAT(close_head, testing::HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(close_body, "all of it");

  const auto [cut_head, cut_body] = wire("/cut");
  EXPECT_THAT(cut_head, testing::HasSubstr("Content-Length: 100\r\n"));
  EXPECT_EQ(cut_body, "partial");

  // A 204 answer cannot have a body, so the text given to the reply must not show up, nor a length
  // for it.
  const auto [empty_head, empty_body] = wire("/no-content");
  EXPECT_THAT(empty_head, testing::StartsWith("HTTP/1.1 204 No Content\r\n"));
  EXPECT_THAT(empty_head, testing::Not(testing::HasSubstr("Content-Length")));
  EXPECT_EQ(empty_body, "");
}

TEST(FakeHttpServerTest, CutBodyClosesEvenAKeptAliveConnection) {
  FakeHttpServer server;
  server.Handle("GET", "/cut", Reply::Text(200, "partial").WithAnnouncedLength(100));
  RawClient client(server.port());
  // This request does not ask for a close, so the read ends only because the server closes by
  // itself. With 93 announced bytes missing, a client could not tell where a next response begins.
  client.Send(Request("GET", "/cut"));
  const std::string text = client.ReadToClose();
  EXPECT_THAT(text, testing::EndsWith("\r\n\r\npartial"));
}

TEST(FakeHttpServerTest, DroppedRequestGetsNoAnswer) {
  FakeHttpServer server;
  server.Handle("PUT", "/v1/analytics/batch", Reply::Status(200).Dropped());
  RawClient client(server.port());
  client.Send(Request("PUT", "/v1/analytics/batch", "", "{}"));
  // The connection closes without a single byte, yet the request was received and recorded, as
  // when an answer is lost after the server did its work.
  EXPECT_EQ(client.ReadToClose(), "");
  EXPECT_EQ(server.RequestsTo("PUT", "/v1/analytics/batch").size(), 1u);
}

TEST(FakeHttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  FakeHttpServer server;
  server.Handle("PUT", "/upload", [](const RecordedRequest& request) {
    return Reply::Text(200, std::to_string(request.body.size()));
  });
  RawClient client(server.port());
  // Sends the headers alone and holds the body back until the interim answer. A server that read
  // the body first would leave both sides waiting for each other.
  client.Send(
      "PUT /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
      "Expect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("abcde");
  const auto response = client.ReadResponse();
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "5");
}

TEST(FakeHttpServerTest, AHangingReplyHoldsUpNoOtherConnectionAndStopsWithTheServer) {
  // Held by pointer so the test can destroy the server while a client is still connected.
  auto server = std::make_unique<FakeHttpServer>(/*io_threads=*/1);
  server->Handle("GET", "/hang", Reply::Text(200, "late").WithDelay(std::chrono::hours(1)));
  server->Handle("GET", "/fast", Reply::Text(200, "fast"));

  // Copied out so that the client thread never touches the server object, which is destroyed while
  // that thread may still run.
  const int port = server->port();
  std::atomic<bool> hang_answered = false;
  std::thread hanging([&] {
    RawClient client(port);
    client.Send(Request("GET", "/hang"));
    const std::string text = client.ReadToClose();
    hang_answered = text.find("late") != std::string::npos;
  });
  // Makes sure the hanging request has reached the server before /fast is sent; otherwise /fast
  // could be answered first and prove nothing.
  ASSERT_TRUE(server->WaitForRequests(1, 10s));
  // The single io thread is free while the first reply waits on its timer.
  EXPECT_EQ(Fetch(port, Request("GET", "/fast")).body(), "fast");
  EXPECT_FALSE(hang_answered);

  // Destroying the server ends the hanging connection instead of waiting for it.
  server.reset();
  // The thread ends once ReadToClose sees the connection close, and after the join its final value
  // of hang_answered can be checked.
  hanging.join();
  EXPECT_FALSE(hang_answered);
}

TEST(FakeHttpServerTest, WaitForRequestsTimesOutWhenNothingArrives) {
  FakeHttpServer server;
  EXPECT_FALSE(server.WaitForRequests(1, 10ms));
  EXPECT_EQ(Fetch(server.port(), Request("GET", "/x")).result_int(), 404);
  // The 404 has already been read, so its request is on record and no waiting time is needed;
  // unrouted requests count too.
  EXPECT_TRUE(server.WaitForRequests(1, 0ms));
  server.ClearRequests();
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace testsupport
