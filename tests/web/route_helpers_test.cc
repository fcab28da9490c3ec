/*
 * Checks the helpers that route handlers share: reading the paging query, the JSON body and the
 * path id, and turning engine errors into replies and analytics events. Most tests build an
 * http::Context by hand, pass it to one helper and then look at two results, the returned value or
 * error and the reply left in the context. On failure these helpers write the reply themselves, so
 * an error returned to the handler means the client's answer is already set. Reporting to
 * analytics is a separate call.
 */
#include "web/route_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kuv/api/errors.h"
#include "support/recording_analytics.h"
#include "util/json.h"
#include "web/reply.h"
#include "web/route_errors.h"

namespace web {
namespace {

// Splits the target at its first "?": "/v1/module/m/state?x=1" gives the raw path
// "/v1/module/m/state" and the raw query "x=1", and without a "?" the whole target is the path.
// The path is not percent-decoded, so an escaped path would not look as it does behind a real
// parser. The full target is kept because error events report it.
http::Context MakeContext(const std::string& target, std::string body = "") {
  http::Request request;
  request.method = "GET";
  request.target = target;
  const std::size_t question = target.find('?');
  request.raw_path = target.substr(0, question);
  request.path = request.raw_path;
  if (question != std::string::npos) request.raw_query = target.substr(question + 1);
  request.body = std::move(body);
  return http::Context(std::move(request));
}

TEST(UtilGetQueryListTest, ReadsSignedDecimalsWithDefaults) {
  struct Case {
    std::string query;
    std::optional<QueryList> values;  // nullopt: refused
    std::string message;
    std::string error;
  };
  // An absent parameter takes its default, 1 for the limit and 0 for the offset, but a present and
  // empty one is refused. A bare "+" in a query reads as a space, so "limit=+2" is parsed as " 2";
  // hence the two spaces in its error text. A number beyond 64 bits is refused, not clamped.
  const std::vector<Case> cases = {
      {"", QueryList{1, 0}, "", ""},
      {"limit=2", QueryList{2, 0}, "", ""},
      {"limit=0&offset=0", QueryList{0, 0}, "", ""},
      {"limit=-1&offset=-5", QueryList{-1, -5}, "", ""},  // no range check
      {"limit=%2B2", QueryList{2, 0}, "", ""},            // an escaped "+" is a sign
      {"limit=7&limit=abc", QueryList{7, 0}, "", ""},     // the first value counts
      {"offset=3", QueryList{1, 3}, "", ""},
      {"limit=abc", std::nullopt, "Invalid limit parameter", "invalid limit parameter abc"},
      {"limit=", std::nullopt, "Invalid limit parameter", "invalid limit parameter "},
      {"limit=+2", std::nullopt, "Invalid limit parameter", "invalid limit parameter  2"},
      {"limit=2.5", std::nullopt, "Invalid limit parameter", "invalid limit parameter 2.5"},
      {"limit=99999999999999999999", std::nullopt, "Invalid limit parameter",
       "invalid limit parameter 99999999999999999999"},
      {"limit=1&offset=x", std::nullopt, "Invalid offset parameter", "invalid offset parameter x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Context ctx = MakeContext("/v1/extension/list?" + c.query);
    util::Result<QueryList> list = UtilGetQueryList(ctx);
    if (c.values) {
      ASSERT_TRUE(list.ok()) << list.error().Message();
      EXPECT_EQ(list->limit, c.values->limit);
      EXPECT_EQ(list->offset, c.values->offset);
      EXPECT_EQ(ctx.body(), "");  // nothing answered yet
    } else {
      // The two texts differ on purpose of the check: the returned error names the offending
      // value, the reply only the parameter.
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(list.error().Message(), c.error);
      EXPECT_EQ(ctx.status(), 400);
      EXPECT_EQ(ctx.body(), "{\"message\":\"" + c.message + "\"}");
      EXPECT_EQ(ctx.response_headers().Get("Content-Type"), kContentTypeJSON);
    }
  }
}

// The lowest value has no positive counterpart in int64_t, so a parser that reads the digits first
// and negates afterwards would overflow on it. One step beyond either end must be refused, as must
// a lone sign or surrounding spaces.
TEST(ParseDecimalTest, CoversTheWholeRange) {
  int64_t value = 0;
  EXPECT_TRUE(ParseDecimal("-9223372036854775808", &value));
  EXPECT_EQ(value, INT64_MIN);
  EXPECT_TRUE(ParseDecimal("+9223372036854775807", &value));
  EXPECT_EQ(value, INT64_MAX);
  for (const char* refused :
       {"9223372036854775808", "-9223372036854775809", "+", "-", " 1", "1 ", "0x10", "--1"}) {
    EXPECT_FALSE(ParseDecimal(refused, &value)) << refused;
  }
}

// A small request record for the body tests. The default of flag is what remains when the body has
// no such key.
struct Named {
  std::string name;
  bool flag = false;
};

// Fills the record for UtilReadRequest. Both fields are read before the error is looked at, so the
// reader has to hold a failure from either until the end. An absent key is no failure, but a text
// where a bool belongs is.
util::Error DecodeJSON(const util::JsonValue& value, Named* out) {
  util::JsonObjectReader reader(value);
  reader.Read("name", &out->name);
  reader.Read("flag", &out->flag);
  return reader.error();
}

TEST(UtilReadRequestTest, DecodesTheFirstValueAndAnswersFailures) {
  {
    // One body covers three allowances: a key in another letter case, an unknown key, and text
    // after the first value.
    http::Context ctx = MakeContext("/x", R"({"NAME":"a","other":1} trailing)");
    Named named;
    EXPECT_TRUE(UtilReadRequest(ctx, &named).ok());
    EXPECT_EQ(named.name, "a");
    EXPECT_FALSE(named.flag);
    // The record holds what the handler reads: the body is not kept through its work.
    EXPECT_TRUE(ctx.request().body.empty());
  }
  // The first four bodies are not complete JSON. The last one parses but has the wrong type for
  // flag, and must be answered in the same way.
  for (const std::string body : {"", "  \n", "not json", "{\"name\":", "{\"flag\":\"yes\"}"}) {
    SCOPED_TRACE(body);
    http::Context ctx = MakeContext("/x", body);
    Named named;
    const util::Error err = UtilReadRequest(ctx, &named);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("failed to decode request: ")) << err.Message();
    EXPECT_EQ(ctx.status(), 400);
    // The reply is parsed instead of compared as text, because an error message may hold
    // characters that JSON escapes.
    util::Result<util::JsonValue> reply = util::ParseJSON(ctx.body());
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->Find("message")->AsString(), err.Message());
  }
  http::Context empty = MakeContext("/x", "");
  Named named;
  EXPECT_EQ(UtilReadRequest(empty, &named).Message(), "failed to decode request: EOF");
}

TEST(UtilGetParamIDTest, EmptyIdIsAnsweredMissing) {
  http::Context ctx = MakeContext("/v1/extension//state");
  // Stands in for the router: the parameters are set by hand, so the empty id reaches the helper
  // without any path matching.
  ctx.Route(nullptr, {{"id", ""}}, "/v1/extension/:id/state");
  util::Result<std::string> id = UtilGetParamID(ctx);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(), "missing id");
  EXPECT_EQ(ctx.status(), 400);
  EXPECT_EQ(ctx.body(), R"({"message":"Missing ID"})");

  http::Context named = MakeContext("/v1/extension/abc/state");
  named.Route(nullptr, {{"id", "abc"}}, "/v1/extension/:id/state");
  EXPECT_EQ(UtilGetParamID(named).value(), "abc");
}

TEST(RouteErrorsTest, MapsNotFoundTo404AndTheRestTo500AndReportsTheTarget) {
  auto analytics = testsupport::RecordingAnalytics::Create();
  const RouteErrors errors(analytics->NewRootSession(), ModuleArea());

  http::Context none = MakeContext("/v1/module/m/state");
  // No error means no reply either, which leaves the handler free to write its own.
  EXPECT_TRUE(errors.HasError(none, util::Error()).ok());
  EXPECT_EQ(none.body(), "");

  http::Context missing = MakeContext("/v1/module/m/state?x=1");
  // The not-found error must be recognised through its wrapping. What comes back is the area's
  // short text, not "failed to get module".
  const util::Error not_found =
      errors.HasError(missing, util::Wrap(kuv::ErrNotFound, "failed to get module"));
  EXPECT_EQ(not_found.Message(), "module not found");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), R"({"message":"Module not found"})");

  http::Context broken = MakeContext("/v1/module/m/state");
  const util::Error other = util::NewError("disk <full>");
  // Any other error is returned unchanged, and only the JSON body escapes the angle brackets.
  EXPECT_EQ(errors.HasError(broken, other), other);
  EXPECT_EQ(broken.status(), 500);
  EXPECT_EQ(broken.body(), R"({"message":"disk \u003cfull\u003e"})");

  errors.AnalyticsError(missing, not_found);
  errors.AnalyticsError(missing, util::Error());  // nothing to report
  const auto events = analytics->EventsNamed("control.web.module.error");
  // Two failures went through HasError above and one was passed to AnalyticsError, so a single
  // event shows that HasError does not report by itself.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].properties.at("url"), util::JsonValue("/v1/module/m/state?x=1"));
  EXPECT_EQ(events[0].properties.at("error"), util::JsonValue("module not found"));
}

TEST(RouteErrorsTest, AreasCarryTheirTexts) {
  struct Case {
    RouteArea area;
    const char* event;
    const char* message;
  };
  // Both installer areas share one message but keep separate event names. The launch and system
  // areas have an empty not-found text.
  const Case cases[] = {
      {ExtensionArea(), "control.web.extension.error", "Extension not found"},
      {ExtensionInstallerArea(), "control.web.extension_installer.error", "Installer not found"},
      {ModuleArea(), "control.web.module.error", "Module not found"},
      {ModuleInstallerArea(), "control.web.module_installer.error", "Installer not found"},
      {LaunchArea(), "control.web.launch.error", ""},
      {SystemArea(), "control.web.system.error", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.area.error_event, c.event);
    EXPECT_EQ(c.area.not_found_message, c.message);
  }
}

}  // namespace
}  // namespace web
