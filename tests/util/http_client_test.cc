/*
 * Tests the HTTP client against a fake server that records requests and can delay, repeat or frame
 * its replies as told. Requests go out through the free function DoHttpRequest or through an
 * HttpClient, which keeps connections for reuse. Any HTTP status is a successful Result; errors
 * are kept for transfers that fail, are refused, time out or are cancelled. A body is either
 * collected in the response under a size bound or handed piece by piece to a sink.
 */
#include "util/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.h"

namespace util {
namespace {

using testsupport::BodyFraming;
using testsupport::FakeHttpServer;
using testsupport::Reply;

// Leaves the method at its default, which goes out as GET. The generous timeout is for tests that
// are not about time.
HttpRequest Get(std::string url, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  HttpRequest request;
  request.url = std::move(url);
  request.timeout = timeout;
  return request;
}

// A body kept in memory has a bound: an answer that streams on far past it fails once
// the bound is passed, whatever tells the body's end; one exactly at the bound, or one
// streamed to a sink, is whole.
TEST(HttpClientBodyBoundTest, BodyKeptInMemoryIsBounded) {
  constexpr size_t kBound = 1 << 20;
  FakeHttpServer server;
  // The bound is no multiple of this size: 1048576 bytes are 1048 pieces and 576 bytes more, so
  // the last piece is cut to end exactly at the bound.
  const std::string piece(1000, 'x');
  for (const BodyFraming framing :
       {BodyFraming::kContentLength, BodyFraming::kChunked, BodyFraming::kUntilClose}) {
    SCOPED_TRACE(static_cast<int>(framing));
    // The body would be 4 GiB, far more than the client may keep. The shift needs 64 bits, as 1 <<
    // 32 does not fit an int.
    server.Handle("GET", "/endless",
                  Reply::Status(200, piece).RepeatedTo(uint64_t{1} << 32).WithFraming(framing));
    server.Handle("GET", "/bound",
                  Reply::Status(200, piece).RepeatedTo(kBound).WithFraming(framing));
    HttpRequest endless = Get(server.url() + "/endless");
    endless.max_body_size = kBound;
    const Result<HttpResponse> refused = DoHttpRequest(endless);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(),
              "Get " + endless.url + ": response body is larger than 1048576 bytes");

    HttpRequest bound = Get(server.url() + "/bound");
    bound.max_body_size = kBound;
    // Goes through a client object, so that the bound is checked on both ways of sending.
    const Result<HttpResponse> whole = HttpClient().Do(bound);
    ASSERT_TRUE(whole.ok()) << whole.error().Message();
    EXPECT_EQ(whole->body.size(), kBound);

    server.Handle("GET", "/long",
                  Reply::Status(200, piece).RepeatedTo(8 * kBound).WithFraming(framing));
    // The same bound is set on a body eight times as large. It does not apply here because the
    // sink takes the data and nothing piles up in the response.
    HttpRequest streamed = Get(server.url() + "/long");
    streamed.max_body_size = kBound;
    size_t received = 0;
    const Result<HttpResponse> sunk = DoHttpRequest(streamed, [&](std::string_view chunk) {
      received += chunk.size();
      return true;
    });
    ASSERT_TRUE(sunk.ok()) << sunk.error().Message();
    EXPECT_EQ(received, 8 * kBound);
  }
  EXPECT_EQ(HttpRequest().max_body_size, kMaxBodyInMemory);
}

struct MethodCase {
  std::string method;
  std::string body;
  HttpHeaders headers;
  // What the server must see.
  std::string content_type;
};

// GoogleTest finds this by argument lookup when it prints a parameter. It gives sizes only, which
// keeps the 5000-byte body out of the test output.
void PrintTo(const MethodCase& c, std::ostream* os) {
  *os << c.method << " with " << c.body.size() << " bytes of body and " << c.headers.size()
      << " headers";
}

class HttpClientMethodTest : public testing::TestWithParam<MethodCase> {};

TEST_P(HttpClientMethodTest, SendsMethodBodyAndHeadersAsGiven) {
  const MethodCase& param = GetParam();
  FakeHttpServer server;
  // Registered without the query: the server matches on the path alone, while the recorded target
  // below keeps "?a=1".
  server.Handle(param.method, "/v1/pkg/x", Reply::Text(200, "answer"));

  HttpRequest request;
  request.method = param.method;
  request.url = server.url() + "/v1/pkg/x?a=1";
  request.body = param.body;
  request.headers = param.headers;
  Result<HttpResponse> response = DoHttpRequest(request);
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(response->status, 200);
  // An answer to HEAD has no body, whatever the handler returns.
  EXPECT_EQ(response->body, param.method == "HEAD" ? "" : "answer");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, param.method);
  EXPECT_EQ(requests[0].target, "/v1/pkg/x?a=1");
  EXPECT_EQ(requests[0].body, param.body);
  // Also guards against a default: libcurl labels a POST body as form data unless told otherwise,
  // yet the POST row expects no type at all.
  EXPECT_EQ(requests[0].Header("Content-Type"), param.content_type);
  // With "Expect", libcurl could hold the body back until the server agrees. Without
  // "Accept-Encoding" the client does not ask for compressed answers.
  EXPECT_FALSE(requests[0].HasHeader("Expect"));
  EXPECT_FALSE(requests[0].HasHeader("Accept-Encoding"));
  for (const auto& [name, value] : param.headers) {
    // Presence is checked apart from the value because a missing header also reads as "";
    // otherwise X-Empty could be lost unnoticed.
    EXPECT_TRUE(requests[0].HasHeader(name)) << name;
    EXPECT_EQ(requests[0].Header(name), value) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, HttpClientMethodTest,
    testing::Values(MethodCase{"GET", "", {{"X-Token", "abc"}, {"X-Empty", ""}}, ""},
                    // The agent's repository requests: a GET that carries JSON.
                    MethodCase{"GET",
                               R"({"repos":["a"]})",
                               {{"Content-Type", "application/json"}},
                               "application/json"},
                    // Large enough that libcurl would otherwise wait for "100 Continue".
                    MethodCase{"POST", std::string(5000, 'x'), {}, ""},
                    MethodCase{
                        "PUT", "{}", {{"Content-Type", "application/json"}}, "application/json"},
                    MethodCase{"DELETE", "", {}, ""}, MethodCase{"HEAD", "", {}, ""}),
    [](const testing::TestParamInfo<MethodCase>& info) {
      // Test names must be unique within the suite, and the suffix separates the two GET rows.
      // Another row with the same method and the same kind of body would clash.
      return info.param.method + (info.param.body.empty() ? "" : "_WithBody");
    });

TEST(HttpClientTest, AnyStatusIsAnAnswerWithItsHeaders) {
  FakeHttpServer server;
  server.Handle("GET", "/missing",
                Reply::Text(404, "gone").WithHeader("X-Twice", "one").WithHeader("x-twice", "two"));
  Result<HttpResponse> response = DoHttpRequest(Get(server.url() + "/missing"));
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "gone");
  EXPECT_EQ(response->Header("X-TWICE"), "two");  // the last value, any case
  EXPECT_EQ(response->Header("X-Absent"), "");
}

TEST(HttpClientTest, FollowsRedirectsAndKeepsOnlyTheFinalHeaders) {
  FakeHttpServer server;
  // X-Hop belongs to the intermediate answer, so it must be gone from the final one.
  server.Handle("GET", "/old",
                Reply::Text(302, "").WithHeader("Location", "/new").WithHeader("X-Hop", "first"));
  server.Handle("GET", "/new", Reply::Text(200, "here"));
  Result<HttpResponse> response = DoHttpRequest(Get(server.url() + "/old"));
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "here");
  EXPECT_EQ(response->Header("X-Hop"), "");
}

TEST(HttpClientTest, RefusesEndlessRedirectsAndOtherProtocols) {
  FakeHttpServer server;
  server.Handle("GET", "/loop", Reply::Text(302, "").WithHeader("Location", "/loop"));
  server.Handle("GET", "/to-file",
                Reply::Text(302, "").WithHeader("Location", "file:///etc/hosts"));

  // Other protocols are refused both as the first URL and as the target of a redirect; the loop
  // ends at the redirect limit.
  for (const std::string& url :
       {server.url() + "/loop", server.url() + "/to-file", std::string("file:///etc/hosts"),
        std::string("ftp://127.0.0.1/x")}) {
    Result<HttpResponse> response = DoHttpRequest(Get(url));
    EXPECT_FALSE(response.ok()) << url;
  }
  EXPECT_EQ(server.RequestsTo("GET", "/loop").size(), 11u);  // the first and 10 redirects
}

TEST(HttpClientTest, NoAnswerIsAFailureNamingTheRequest) {
  int closed_port = 0;
  {
    // Taking the port of a server that is then destroyed gives an address where nothing listens,
    // so the connection is refused.
    FakeHttpServer gone;
    closed_port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  Result<HttpResponse> refused = DoHttpRequest(Get(url));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Message().starts_with("Get " + url + ": "))
      << refused.error().Message();

  FakeHttpServer server;
  Reply slow = Reply::Text(200, "late");
  slow.delay = std::chrono::milliseconds(3000);
  server.Handle("GET", "/slow", slow);
  Result<HttpResponse> timed_out =
      DoHttpRequest(Get(server.url() + "/slow", std::chrono::milliseconds(200)));
  ASSERT_FALSE(timed_out.ok());
  // A timeout must stay distinguishable from a cancellation by the caller.
  EXPECT_FALSE(Is(timed_out.error(), ErrCanceled()));
}

TEST(HttpClientTest, StopTokenCancelsAWaitingRequest) {
  FakeHttpServer server;
  Reply hanging = Reply::Text(200, "never");
  hanging.delay = std::chrono::milliseconds(60'000);
  server.Handle("GET", "/hang", hanging);

  std::stop_source stop;
  // Stops only after the server has seen the request, so the cancellation meets a transfer that is
  // already waiting. Stopping earlier would test the case further down instead.
  std::jthread canceller([&] {
    server.WaitForRequests(1, std::chrono::milliseconds(10'000));
    stop.request_stop();
  });
  // The timeout of 120 s is longer than the reply's delay of 60 s. Were the token ignored, the
  // answer would arrive and the test would fail, so a timeout cannot pass for the cancellation.
  Result<HttpResponse> response = DoHttpRequest(
      Get(server.url() + "/hang", std::chrono::milliseconds(120'000)), stop.get_token());
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(Is(response.error(), ErrCanceled()));
  EXPECT_EQ(response.error().Message(), "Get " + server.url() + "/hang: context canceled");

  // A token stopped before the call sends nothing.
  server.ClearRequests();
  EXPECT_TRUE(
      Is(DoHttpRequest(Get(server.url() + "/hang"), stop.get_token()).error(), ErrCanceled()));
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTest, SinkStreamsTheBodyAndCanEndTheTransfer) {
  FakeHttpServer server;
  const std::string payload(1 << 20, 'p');
  server.ServeBytes("/big", payload);

  std::string streamed;
  // With a sink the response keeps status and headers, but its body stays empty.
  Result<HttpResponse> full =
      DoHttpRequest(Get(server.url() + "/big"), [&](std::string_view chunk) {
        streamed.append(chunk);
        return true;
      });
  ASSERT_TRUE(full.ok()) << full.error().Message();
  EXPECT_EQ(full->status, 200);
  EXPECT_TRUE(full->body.empty());
  EXPECT_EQ(streamed, payload);

  size_t seen = 0;
  // Returning false ends the transfer without making it an error. The payload of 1 MiB arrives in
  // many chunks, so stopping at the first leaves most of it unread.
  Result<HttpResponse> ended =
      DoHttpRequest(Get(server.url() + "/big"), [&](std::string_view chunk) {
        seen += chunk.size();
        return false;
      });
  ASSERT_TRUE(ended.ok()) << ended.error().Message();
  EXPECT_LT(seen, payload.size());

  // The headers check sees the status before any body and can refuse it.
  int checked_status = 0;
  bool body_seen = false;
  // A refusal by the headers check is not an error either: the status is still reported and the
  // sink is never called.
  Result<HttpResponse> refused = DoHttpRequest(
      Get(server.url() + "/big"),
      [&](int status, const HttpHeaders&) {
        checked_status = status;
        return false;
      },
      [&](std::string_view) { return body_seen = true; });
  ASSERT_TRUE(refused.ok()) << refused.error().Message();
  EXPECT_EQ(checked_status, 200);
  EXPECT_EQ(refused->status, 200);
  EXPECT_FALSE(body_seen);
}

TEST(HttpClientTest, KeepsCompressedBodiesAsSent) {
  FakeHttpServer server;
  // The length is given because the bytes contain zeros; built from the literal alone, the string
  // would end after three bytes.
  const std::string gzip_bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8);
  server.Handle("GET", "/z", Reply::Text(200, gzip_bytes).WithHeader("Content-Encoding", "gzip"));
  Result<HttpResponse> response = DoHttpRequest(Get(server.url() + "/z"));
  ASSERT_TRUE(response.ok()) << response.error().Message();
  // The header announces gzip, but the client must pass the bytes on as they came instead of
  // unpacking them.
  EXPECT_EQ(response->body, gzip_bytes);
}

TEST(HttpClientTest, ClientReusesItsConnectionUntilIdleOnesAreClosed) {
  FakeHttpServer server;
  server.Handle("GET", "/a", Reply::Text(200, "a"));
  HttpClient client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Do(Get(server.url() + "/a")).ok());
  // The first three requests share one connection. Closing the idle ones forces the fourth to open
  // another, as the connection ids show.
  client.CloseIdleConnections();
  ASSERT_TRUE(client.Do(Get(server.url() + "/a")).ok());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].connection_id, requests[1].connection_id);
  EXPECT_EQ(requests[1].connection_id, requests[2].connection_id);
  EXPECT_NE(requests[2].connection_id, requests[3].connection_id);
}

TEST(HttpClientTest, OneClientServesManyThreads) {
  FakeHttpServer server;
  // Echoing the path gives each request its own answer, so a response delivered to the wrong
  // thread would not be counted.
  server.Handle("GET", "/n/*", [](const testsupport::RecordedRequest& request) {
    return Reply::Text(200, request.path);
  });
  // Do can be called on a const client, and the threads share it without a lock of their own.
  const HttpClient client;
  std::atomic<int> answered{0};
  {
    // The inner scope ends by joining the threads, so the count is final before it is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // The thread number is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          const std::string path = "/n/" + std::to_string(t) + "-" + std::to_string(i);
          Result<HttpResponse> response = client.Do(Get(server.url() + path));
          if (response.ok() && response->body == path) ++answered;
        }
      });
    }
  }
  EXPECT_EQ(answered, 160);
  // Eight threads have at most eight requests under way at once, so 16 leaves some slack, while
  // one connection per request would make 160.
  EXPECT_LE(server.connections(), 16);  // connections were reused, not made per request
}

TEST(HttpClientTest, StatusTextAndQuery) {
  EXPECT_EQ(StatusText(204), "204 No Content");
  EXPECT_EQ(StatusText(404), "404 Not Found");
  // A code without a known phrase gives the number alone, with no trailing space.
  EXPECT_EQ(StatusText(599), "599");

  EXPECT_EQ(BuildQuery({}), "");
  // Keys are sorted and "empty" is left out, but "0" stays because only empty text is dropped. The
  // accented letter is escaped as its two UTF-8 bytes, and "~" needs no escaping.
  EXPECT_EQ(BuildQuery({{"limit", "1"}, {"id", "a b&c=d/é~"}, {"empty", ""}, {"offset", "0"}}),
            "id=a+b%26c%3Dd%2F%C3%A9~&limit=1&offset=0");
}

}  // namespace
}  // namespace util
