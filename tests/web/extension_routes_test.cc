/*
 * Each test tells a mocked engine what to return, sends one request through Serve and checks the
 * status, the JSON body and the events that were reported. Expectations have to be in place before
 * Serve runs, because the route calls the engine during that call. Events() gathers across
 * requests, so loops call ClearEvents before each one and then compare the whole list, which also
 * catches a surplus event. Successful reads report nothing, successful commands report one event
 * of their own, and failures report control.web.extension.error with the request's url and an
 * error text.
 */
#include "web/extension_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kuv/api/errors.h"
#include "web/engine_routes_fixture.h"

namespace web {
namespace {

using ::testing::Return;

class ExtensionRoutesTest : public EngineRoutesTest {};

// Sets only some of the fields. The rest keep their defaults, which is why the list test expects
// an empty public_key, false for has_error and 0 for last_update_check in the JSON.
kuv::ExtensionState SampleState() {
  kuv::ExtensionState state;
  state.id = "abc";
  state.path = "/data/extensions/abc";
  state.enabled = true;
  state.time_installed = 1700000000;
  state.installed_size = 42;
  return state;
}

TEST_F(ExtensionRoutesTest, ListPagesWithTheQueryValuesAndTheirDefaults) {
  // Without a query the engine is asked for limit 1 and offset 0. The page holds one record but a
  // count of 3, so a reply that counted the list itself would answer 1 and fail.
  EXPECT_CALL(engine(), ExtensionGetList(1, 0))
      .WillOnce(Return(kuv::Page<kuv::ExtensionState>{{SampleState()}, 3}));
  const RouteReply reply = Serve("GET", "/v1/extension/list");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, kContentTypeJSON);
  EXPECT_EQ(reply.body,
            R"({"count":3,"list":[{"id":"abc","path":"/data/extensions/abc","public_key":"",)"
            R"("enabled":true,"has_error":false,"path_external":false,"last_update_check":0,)"
            R"("last_update_version":"","time_installed":1700000000,"installed_size":42}]})");

  // No range check: zero and negative values reach the engine.
  EXPECT_CALL(engine(), ExtensionGetList(-1, 0)).WillOnce(Return(kuv::Page<kuv::ExtensionState>{}));
  // The empty page also fixes the shape of an empty list: it is written as [] and stays in the
  // reply.
  EXPECT_EQ(Serve("GET", "/v1/extension/list?limit=-1&offset=0").body, R"({"count":0,"list":[]})");
  // Nothing was cleared since the start, so this covers both list requests above.
  EXPECT_TRUE(Events().empty());
}

TEST_F(ExtensionRoutesTest, BadPagingValuesAnswer400AndAreReported) {
  // A bad value gives two texts: message goes to the client, while error goes into the event and
  // adds the rejected value. For limit=abc these are "Invalid limit parameter" and "invalid limit
  // parameter abc".
  struct Case {
    std::string target;
    std::string message;
    std::string error;
  };
  // A parameter that is present but empty is refused, not replaced by its default; its event text
  // then ends in a space, with no value after it. A fraction such as 1.5 is refused as well.
  const std::vector<Case> cases = {
      {"/v1/extension/list?limit=abc", "Invalid limit parameter", "invalid limit parameter abc"},
      {"/v1/extension/list?offset=", "Invalid offset parameter", "invalid offset parameter "},
      {"/v1/extension/abc/updates?limit=1.5", "Invalid limit parameter",
       "invalid limit parameter 1.5"},
  };
  // The values must be turned down before the engine is asked, on both paged routes.
  EXPECT_CALL(engine(), ExtensionGetList).Times(0);
  EXPECT_CALL(engine(), ExtensionGetUpdates).Times(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ClearEvents();
    const RouteReply reply = Serve("GET", c.target);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, Message(c.message));
    EXPECT_EQ(Events(), (std::vector<ReportedEvent>{{"control.web.extension.error",
                                                     {{"url", c.target}, {"error", c.error}}}}));
  }
}

TEST_F(ExtensionRoutesTest, ReadRoutesAnswerTheEngineRecordsUnderTheirNames) {
  kuv::ExtensionManifest manifest;
  manifest.manifest_version = "kuv-v1";
  manifest.name = "Sample";
  manifest.version = "1.0.0";
  kuv::ToggleInfoExtensionModules modules = {{"tabs", {"Tabs", "Browser tabs", "1", true, false}}};
  kuv::ToggleInfoExtensionPermissionsAllModules permissions = {
      {"tabs", {{"query", {"Read tabs", true, false, true}}}}};
  const kuv::Page<kuv::ExtensionUpdate> updates{{{"2.0.0", "Two"}}, 5};

  // ON_CALL gives an answer without demanding a call. Updates uses EXPECT_CALL instead, to prove
  // that limit=4 and offset=2 arrive in that order and not swapped.
  ON_CALL(engine(), ExtensionGetState("abc")).WillByDefault(Return(SampleState()));
  ON_CALL(engine(), ExtensionGetError("abc")).WillByDefault(Return(std::string("No error")));
  ON_CALL(engine(), ExtensionGetManifest("abc"))
      .WillByDefault(Return(util::Result<kuv::ExtensionManifest>(manifest)));
  ON_CALL(engine(), ExtensionGetModules("abc")).WillByDefault(Return(modules));
  ON_CALL(engine(), ExtensionGetPermissions("abc")).WillByDefault(Return(permissions));
  EXPECT_CALL(engine(), ExtensionGetUpdates("abc", 4, 2)).WillOnce(Return(updates));

  // Each record sits under one key named after its route. Updates is the exception: it answers a
  // page, and its count of 5 is again the engine's figure, not the length of the list.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1/extension/abc/state", Named("state", SampleState())},
      {"/v1/extension/abc/error", R"({"error":"No error"})"},
      {"/v1/extension/abc/manifest", Named("manifest", manifest)},
      {"/v1/extension/abc/modules", Named("modules", modules)},
      {"/v1/extension/abc/permissions", Named("permissions", permissions)},
      {"/v1/extension/abc/updates?limit=4&offset=2",
       R"({"count":5,"list":[{"version":"2.0.0","version_name":"Two"}]})"},
  };
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(target);
    const RouteReply reply = Serve("GET", target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(reply.content_type, kContentTypeJSON);
  }
  EXPECT_TRUE(Events().empty());
}

struct IdRoute {
  std::string method;
  std::string suffix;
  std::string body;
};

// The module and permission routes carry a valid body so that a decoding failure, which answers
// 400, cannot stand in for the 404 under test. A new route that takes an id belongs in this list
// to get both id checks.
const std::vector<IdRoute>& IdRoutes() {
  static const std::vector<IdRoute> kRoutes = {
      {"GET", "state", ""},
      {"GET", "error", ""},
      {"GET", "manifest", ""},
      {"GET", "modules", ""},
      {"GET", "permissions", ""},
      {"GET", "updates", ""},
      {"PUT", "disable", ""},
      {"PUT", "enable", ""},
      {"PUT", "reload", ""},
      {"PUT", "module-load", R"({"module":"tabs"})"},
      {"PUT", "module-unload", R"({"module":"tabs"})"},
      {"PUT", "permission-grant", R"({"module":"tabs","permission":"query"})"},
      {"PUT", "permission-revoke", R"({"module":"tabs","permission":"query"})"},
      {"DELETE", "uninstall", ""},
  };
  return kRoutes;
}

TEST_F(ExtensionRoutesTest, UnknownAndMissingIdsOnEveryIdRoute) {
  for (const IdRoute& route : IdRoutes()) {
    SCOPED_TRACE(route.method + " " + route.suffix);
    ClearEvents();
    // The fake engine knows no extension.
    const std::string target = "/v1/extension/nope/" + route.suffix;
    RouteReply reply = Serve(route.method, target, route.body);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, Message("Extension not found"));
    EXPECT_EQ(reply.content_type, kContentTypeJSON);
    EXPECT_EQ(Events(),
              (std::vector<ReportedEvent>{{"control.web.extension.error",
                                           {{"url", target}, {"error", "extension not found"}}}}));

    ClearEvents();
    // An empty id leaves two slashes in a row, as in /v1/extension//state. The path must still
    // reach the id route and answer 400, not fall through to a 404.
    const std::string empty = "/v1/extension//" + route.suffix;
    reply = Serve(route.method, empty, route.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, Message("Missing ID"));
    EXPECT_EQ(Events(), (std::vector<ReportedEvent>{{"control.web.extension.error",
                                                     {{"url", empty}, {"error", "missing id"}}}}));
  }
}

TEST_F(ExtensionRoutesTest, EngineErrorsPassThroughAndWrappedNotFoundIsStill404) {
  // An engine error that is not a not-found answers 500, and its text reaches both the client and
  // the event unchanged.
  EXPECT_CALL(engine(), ExtensionEnable("abc"))
      .WillOnce(Return(util::NewError("failed to run script main.js: boom")));
  RouteReply reply = Serve("PUT", "/v1/extension/abc/enable");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, Message("failed to run script main.js: boom"));
  EXPECT_EQ(Events(),
            (std::vector<ReportedEvent>{{"control.web.extension.error",
                                         {{"url", "/v1/extension/abc/enable"},
                                          {"error", "failed to run script main.js: boom"}}}}));

  // The not-found error is recognised inside the wrapping, not by comparing the text, which here
  // would be "failed to find: not found". The client gets the fixed message and never sees the
  // wrapped text.
  EXPECT_CALL(engine(), ExtensionGetManifest("abc"))
      .WillOnce(Return(util::Wrap(kuv::ErrNotFound, "failed to find")));
  reply = Serve("GET", "/v1/extension/abc/manifest");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, Message("Extension not found"));
}

TEST_F(ExtensionRoutesTest, CommandsCallTheEngineAndReportOneEvent) {
  using ::testing::_;
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    // Engine methods differ in name and arguments, so each case brings a function that sets its
    // own expectation, run just before its request.
    std::function<void(testsupport::FakeEngine&)> expect;
    ReportedEvent event;
  };
  // A default-constructed Error means success. The lambdas below capture it by reference, so it
  // has to be declared before the cases and outlive them.
  const util::Error ok;
  // Decoding is lenient in one more way: text after the first JSON value is ignored, so the unload
  // body ending in "trailing" still yields "tabs".
  const std::vector<Case> cases = {
      {"PUT",
       "/v1/extension/abc/disable",
       "",
       [&](auto& e) { EXPECT_CALL(e, ExtensionDisable("abc")).WillOnce(Return(ok)); },
       {"control.web.extension.disable", {{"extension.id", "abc"}}}},
      {"PUT",
       "/v1/extension/abc/enable",
       "",
       [&](auto& e) { EXPECT_CALL(e, ExtensionEnable("abc")).WillOnce(Return(ok)); },
       {"control.web.extension.enable", {{"extension.id", "abc"}}}},
      {"PUT",
       "/v1/extension/abc/reload",
       "",
       [&](auto& e) { EXPECT_CALL(e, ExtensionReload("abc")).WillOnce(Return(ok)); },
       {"control.web.extension.reload", {{"extension.id", "abc"}}}},
      {"DELETE",
       "/v1/extension/abc/uninstall",
       "",
       [&](auto& e) { EXPECT_CALL(e, ExtensionUninstall("abc")).WillOnce(Return(ok)); },
       {"control.web.extension.uninstall", {{"extension.id", "abc"}}}},
      // Keys match without regard to case; an absent key is an empty text.
      {"PUT",
       "/v1/extension/abc/module-load",
       R"({"Module":"tabs"})",
       [&](auto& e) { EXPECT_CALL(e, ExtensionModuleLoad("abc", "tabs")).WillOnce(Return(ok)); },
       {"control.web.extension.module.load", {{"extension.id", "abc"}, {"module", "tabs"}}}},
      {"PUT",
       "/v1/extension/abc/module-load",
       "{}",
       [&](auto& e) { EXPECT_CALL(e, ExtensionModuleLoad("abc", "")).WillOnce(Return(ok)); },
       {"control.web.extension.module.load", {{"extension.id", "abc"}, {"module", ""}}}},
      {"PUT",
       "/v1/extension/abc/module-unload",
       R"({"module":"tabs"} trailing)",
       [&](auto& e) { EXPECT_CALL(e, ExtensionModuleUnload("abc", "tabs")).WillOnce(Return(ok)); },
       {"control.web.extension.module.unload", {{"extension.id", "abc"}, {"module", "tabs"}}}},
      {"PUT",
       "/v1/extension/abc/permission-grant",
       R"({"MODULE":"tabs","Permission":"query"})",
       [&](auto& e) {
         EXPECT_CALL(e, ExtensionPermissionGrant("abc", "tabs", "query")).WillOnce(Return(ok));
       },
       {"control.web.extension.permission.grant",
        {{"extension.id", "abc"}, {"module", "tabs"}, {"permission", "query"}}}},
      {"PUT",
       "/v1/extension/abc/permission-revoke",
       R"({"module":"tabs","permission":"query"})",
       [&](auto& e) {
         EXPECT_CALL(e, ExtensionPermissionRevoke("abc", "tabs", "query")).WillOnce(Return(ok));
       },
       {"control.web.extension.permission.revoke",
        {{"extension.id", "abc"}, {"module", "tabs"}, {"permission", "query"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    ClearEvents();
    c.expect(engine());
    const RouteReply reply = Serve(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{}");
    EXPECT_EQ(Events(), std::vector<ReportedEvent>{c.event});
    // Checks the expectation while the trace still names this case, then drops it so that it
    // cannot affect the next one. Without this, a missed call would be reported only when the
    // engine is destroyed, with no hint of which case it was.
    testing::Mock::VerifyAndClearExpectations(&engine());
  }
}

TEST_F(ExtensionRoutesTest, BodiesThatCannotBeDecodedAnswer400) {
  EXPECT_CALL(engine(), ExtensionModuleLoad).Times(0);
  EXPECT_CALL(engine(), ExtensionPermissionGrant).Times(0);
  struct Case {
    std::string target;
    std::string body;
  };
  // Refused are an empty body, text that is not JSON, a number where a text belongs, an array
  // instead of an object, and an object that breaks off. An empty object is not among them: it
  // decodes, with the module as an empty text.
  for (const Case& c : std::vector<Case>{
           {"/v1/extension/abc/module-load", ""},
           {"/v1/extension/abc/module-load", "not json"},
           {"/v1/extension/abc/module-load", R"({"module":5})"},
           {"/v1/extension/abc/module-load", "[\"tabs\"]"},
           {"/v1/extension/abc/permission-grant", R"({"module":"tabs","permission":)"},
       }) {
    SCOPED_TRACE(c.target + " " + c.body);
    ClearEvents();
    const RouteReply reply = Serve("PUT", c.target, c.body);
    EXPECT_EQ(reply.status, 400);
    // Only the start of the message is fixed for every case, so the reply is parsed to get the
    // full text, which the event must then repeat exactly.
    const util::Result<util::JsonValue> parsed = util::ParseJSON(reply.body);
    ASSERT_TRUE(parsed.ok());
    const std::string message = parsed->Find("message")->AsString();
    EXPECT_TRUE(message.starts_with("failed to decode request: ")) << message;
    EXPECT_EQ(Events(), (std::vector<ReportedEvent>{{"control.web.extension.error",
                                                     {{"url", c.target}, {"error", message}}}}));
  }
  EXPECT_EQ(Serve("PUT", "/v1/extension/abc/module-load", "").body,
            Message("failed to decode request: EOF"));
}

// This path has no id: it calls Reload on the engine as a whole, unlike /v1/extension/abc/reload,
// which calls ExtensionReload, and its event is named restart.
TEST_F(ExtensionRoutesTest, RestartReloadsTheEngineAndNeverAnswers404) {
  EXPECT_CALL(engine(), Reload()).WillOnce(Return(util::Error()));
  RouteReply reply = Serve("PUT", "/v1/extension/reload");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{}");
  EXPECT_EQ(Events(), (std::vector<ReportedEvent>{{"control.web.extension.restart", {}}}));

  ClearEvents();
  // The same kind of wrapped error answers 404 on an id route. Here no extension was asked for, so
  // it stays a 500 and keeps its full text.
  EXPECT_CALL(engine(), Reload()).WillOnce(Return(util::Wrap(kuv::ErrNotFound, "failed to load")));
  reply = Serve("PUT", "/v1/extension/reload");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, Message("failed to load: not found"));
  EXPECT_EQ(Events(), (std::vector<ReportedEvent>{{"control.web.extension.error",
                                                   {{"url", "/v1/extension/reload"},
                                                    {"error", "failed to load: not found"}}}}));
}

}  // namespace
}  // namespace web
