/*
 * Sends requests through WebRequest and WebRequestParse to a fake HTTP server and checks both
 * ends: what the server recorded and what the caller got back. WebRequest returns the response as
 * it came; WebRequestParse goes on to turn status and body into a single error, empty on success,
 * and passes a good body to the caller's decoder. The start of a failure's text tells which stage
 * failed: encoding the body, creating the request, performing it or decoding the answer.
 */
#include "sysutil/web_request.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/fake_http_server.h"

namespace sysutil {
namespace {

using testsupport::FakeHttpServer;
using testsupport::Reply;

RequestLimits ShortLimits() {
  return RequestLimits{std::chrono::milliseconds(2'000), std::chrono::milliseconds(2'000)};
}

TEST(WebRequestTest, SendsJSONHeaderSortedNonEmptyQueryAndBody) {
  FakeHttpServer server;
  server.Handle("GET", "/path", Reply::Json(200, "{}"));
  const util::JsonValue body(util::JsonValue::Object{{"repository", "deb x <y>"}});
  // The pairs come unsorted and with reserved characters. "empty" is dropped for its empty value,
  // "a" moves ahead of "platform", the space becomes "+" and "&" becomes "%26", so it cannot be
  // taken for a separator.
  util::Result<util::HttpResponse> response =
      WebRequest("GET", server.url() + "/path",
                 {{"platform", "linux x64&apt"}, {"empty", ""}, {"a", "1"}}, &body, ShortLimits());
  ASSERT_TRUE(response.ok()) << response.error().Message();
  // This has to stop the test on a mismatch, because the next line indexes the list.
  ASSERT_EQ(server.requests().size(), 1u);
  const testsupport::RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.query, "a=1&platform=linux+x64%26apt");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, R"({"repository":"deb x \u003cy\u003e"})");

  // The header goes along without a body, and no query leaves no "?".
  response = WebRequest("POST", server.url() + "/path", {{"version", ""}}, nullptr, ShortLimits());
  ASSERT_TRUE(response.ok());
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/path");
  EXPECT_EQ(server.requests()[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(server.requests()[1].body, "");
}

TEST(WebRequestParseTest, StatusAndBodyDecideTheOutcome) {
  struct Case {
    Reply reply;
    const char* want;  // empty: success
    bool whole;        // `want` is the whole text, not only its start
  };
  // A JSON object without a message still yields "500: " with nothing after it. A message of the
  // wrong type (502) falls back to the bare response code, just as a body that is not JSON does.
  const Case cases[] = {
      {Reply::Json(200, R"({"channel":"beta"})"), "", true},
      {Reply::Json(404, R"({"message":"platform not found"})"), "404: platform not found", true},
      {Reply::Json(500, R"({"other":1})"), "500: ", true},
      {Reply::Text(404, "404 page not found"), "response code: 404", true},
      {Reply::Json(502, R"({"message":7})"), "response code: 502", true},
      {Reply::Status(503), "response code: 503", true},
      {Reply::Json(200, "not json"), "failed to decode response: ", false},
      {Reply::Json(200, R"({"channel":1})"), "failed to decode response: ", false},
  };
  FakeHttpServer server;
  for (const Case& c : cases) {
    // The server is shared by the rows, so this replaces the reply of the row before.
    server.Handle("GET", "/v1/x", c.reply);
    std::string channel;
    util::Error err = WebRequestParse(
        "GET", server.url() + "/v1/x", {}, nullptr,
        [&](const util::JsonValue& value) {
          // The reader keeps a type mismatch until error() is asked for; {"channel":1} fails that
          // way although it is valid JSON.
          util::JsonObjectReader reader(value);
          reader.Read("channel", &channel);
          return reader.error();
        },
        ShortLimits());
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(channel, "beta");
    } else {
      EXPECT_TRUE(c.whole ? err.Message() == c.want : err.Message().starts_with(c.want))
          << err.Message() << " / " << c.want;
    }
  }
}

TEST(WebRequestParseTest, WithoutDecoderABodyIsNotRead) {
  FakeHttpServer server;
  server.Handle("GET", "/set", Reply::Text(200, "whatever"));
  // "whatever" is not JSON, so success shows that a null decoder skips the parsing.
  EXPECT_FALSE(WebRequestParse("GET", server.url() + "/set", {}, nullptr, nullptr, ShortLimits()));
}

TEST(WebRequestTest, TransportFailuresAndSilentPeers) {
  FakeHttpServer server;
  server.Handle("GET", "/slow", Reply::Json(200, "{}").WithDelay(std::chrono::seconds(10)));
  const RequestLimits limits{std::chrono::milliseconds(1'000), std::chrono::milliseconds(300)};
  // The peer answers after 10 s: only the time limit makes this fail.
  util::Result<util::HttpResponse> response =
      WebRequest("GET", server.url() + "/slow", {}, nullptr, limits);
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Message().starts_with("failed to perform request: "));

  server.Handle("GET", "/drop", Reply::Status(200).Dropped());
  response = WebRequest("GET", server.url() + "/drop", {}, nullptr, limits);
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Message().starts_with("failed to perform request: "));

  // The scheme is turned down before anything is sent, hence "create" and not "perform" in the
  // text.
  response = WebRequest("GET", "file:///etc/passwd", {}, nullptr, limits);
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Message().starts_with("failed to create request: "));
}

TEST(WebRequestTest, BodyThatCannotBeEncodedIsReported) {
  // JSON has no form for NaN, so encoding fails first and nothing needs to listen at the URL.
  const util::JsonValue body(std::numeric_limits<double>::quiet_NaN());
  util::Result<util::HttpResponse> response =
      WebRequest("GET", "http://127.0.0.1:9/", {}, &body, ShortLimits());
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Message().starts_with("failed to create request body: "));
}

}  // namespace
}  // namespace sysutil
