/*
 * Drives the module and module-installer HTTP routes through the fixture's Serve against a mocked
 * engine, and compares the status, the JSON body and the analytics events each request leaves.
 * Events() accumulates across requests until ClearEvents(), so a test that serves several requests
 * either clears between them or expects the whole sequence in order. Where an engine answer
 * matters, it is set before the request is served; the tests for unknown ids and refused
 * installers set none and lean on the fixture's defaults. Bodies are mostly compared as whole
 * texts, so a change in key order or an added field fails here too.
 */
#include "web/module_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kuv/api/errors.h"
#include "web/engine_routes_fixture.h"
#include "web/module_installer_routes.h"

namespace web {
namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::Return;

class ModuleRoutesTest : public EngineRoutesTest {};

// The values are relied on elsewhere: the finish event of the installer test expects the name
// "tabs" and the version "1.0.0" to come from this manifest.
kuv::ModuleManifest SampleManifest() {
  kuv::ModuleManifest manifest;
  manifest.manifest_version = "mod-v1";
  manifest.version = "1.0.0";
  manifest.name = "tabs";
  manifest.permissions = {{"query", {"Read tabs", true, "", ""}}};
  return manifest;
}

// Spelt out: gmock's implicit conversion inside Return trips a false
// uninitialised-value warning of the compiler.
util::Result<kuv::ModuleManifest> Answer(kuv::ModuleManifest manifest) { return manifest; }

TEST_F(ModuleRoutesTest, ReadRoutesAnswerTheEngineRecords) {
  // Only the id is filled, so the expected JSON also shows that empty texts and a zero time are
  // written out rather than dropped.
  const kuv::ModuleState state{"tabs", "", "", 0, ""};
  const kuv::ToggleInfoModulePermissions permissions = {{"query", {"Read tabs", true, false}}};
  // A list request without a query asks for limit 1 and offset 0. The total of 7 beside a single
  // record proves that "count" is the engine's figure and not the length of the list.
  EXPECT_CALL(engine(), ModuleGetList(1, 0))
      .WillOnce(Return(kuv::Page<kuv::ModuleState>{{state}, 7}));
  // These answers are defaults without a call count; the comparison of bodies below is what shows
  // that the engine's record was used.
  ON_CALL(engine(), ModuleGetState("tabs")).WillByDefault(Return(state));
  ON_CALL(engine(), ModuleGetManifest("tabs")).WillByDefault(Return(Answer(SampleManifest())));
  ON_CALL(engine(), ModuleGetPermissions("tabs")).WillByDefault(Return(permissions));
  // The zero limit and the negative offset must reach the engine unchanged. Its empty page has to
  // come out as "list":[] and not as null.
  EXPECT_CALL(engine(), ModuleGetUpdates("tabs", 0, -2))
      .WillOnce(Return(kuv::Page<kuv::ModuleUpdate>{}));

  const std::string state_json =
      R"({"id":"tabs","path":"","public_key":"","last_update_check":0,"last_update_version":""})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1/module/list", R"({"count":7,"list":[)" + state_json + "]}"},
      {"/v1/module/tabs/state", R"({"state":)" + state_json + "}"},
      {"/v1/module/tabs/manifest", Named("manifest", SampleManifest())},
      {"/v1/module/tabs/permissions",
       R"({"permissions":{"query":{"description":"Read tabs","revokable":true,"granted":false}}})"},
      {"/v1/module/tabs/updates?limit=0&offset=-2", R"({"count":0,"list":[]})"},
  };
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(target);
    const RouteReply reply = Serve("GET", target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(reply.content_type, kContentTypeJSON);
  }
  // Five successful reads leave no event at all; reading is not reported.
  EXPECT_TRUE(Events().empty());
}

// No engine answer is set here, so the 404 half rests on what the fixture's engine says of the
// unknown id "nope".
TEST_F(ModuleRoutesTest, UnknownAndMissingIdsOnEveryIdRoute) {
  struct Case {
    std::string method;
    std::string suffix;
    std::string body;
    bool reported;  // the updates route reports no event for the engine's error
  };
  // The PUT rows need a body that decodes: an empty one would be answered 400 as a decoding
  // failure, and the unknown id would never show.
  const std::vector<Case> cases = {
      {"GET", "state", "", true},
      {"GET", "manifest", "", true},
      {"GET", "permissions", "", true},
      {"GET", "updates", "", false},
      {"PUT", "grant", R"({"permission":"query"})", true},
      {"PUT", "revoke", R"({"permission":"query"})", true},
      {"DELETE", "uninstall", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.suffix);
    ClearEvents();
    const std::string target = "/v1/module/nope/" + c.suffix;
    RouteReply reply = Serve(c.method, target, c.body);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, Message("Module not found"));
    // The client gets "Module not found" while the event carries the lower-case error text and the
    // full target. For the updates row the expected list is empty, so an event there fails the
    // comparison.
    const std::vector<ReportedEvent> expected =
        c.reported ? std::vector<ReportedEvent>{{"control.web.module.error",
                                                 {{"url", target}, {"error", "module not found"}}}}
                   : std::vector<ReportedEvent>{};
    EXPECT_EQ(Events(), expected);

    // The updates route reports its own failures to read the request as usual.
    ClearEvents();
    // With an empty suffix for the id the target becomes, for example, "/v1/module//state". It
    // must still match the id route and be refused with 400, not fall through to an unknown path.
    const std::string empty = "/v1/module//" + c.suffix;
    reply = Serve(c.method, empty, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, Message("Missing ID"));
    EXPECT_EQ(Events(), (std::vector<ReportedEvent>{{"control.web.module.error",
                                                     {{"url", empty}, {"error", "missing id"}}}}));
  }

  // The last turn of the loop left its "missing id" event behind, which would otherwise precede
  // the one expected here.
  ClearEvents();
  EXPECT_EQ(Serve("GET", "/v1/module/tabs/updates?offset=z").status, 400);
  EXPECT_EQ(Events(), (std::vector<ReportedEvent>{{"control.web.module.error",
                                                   {{"url", "/v1/module/tabs/updates?offset=z"},
                                                    {"error", "invalid offset parameter z"}}}}));
}

TEST_F(ModuleRoutesTest, GrantRevokeAndUninstall) {
  EXPECT_CALL(engine(), ModuleGrant("tabs", "query")).WillOnce(Return(util::Error()));
  EXPECT_CALL(engine(), ModuleRevoke("tabs", "query")).WillOnce(Return(util::Error()));
  // The key is written "Permission" here and "permission" in the next request; both must decode to
  // the same field, as the two expectations above require "query".
  EXPECT_EQ(Serve("PUT", "/v1/module/tabs/grant", R"({"Permission":"query"})").body, "{}");
  EXPECT_EQ(Serve("PUT", "/v1/module/tabs/revoke", R"({"permission":"query"})").body, "{}");
  // Nothing was cleared between the two requests, so this also checks that the events come in the
  // order of the requests.
  EXPECT_EQ(Events(),
            (std::vector<ReportedEvent>{
                {"control.web.module.grant", {{"module.id", "tabs"}, {"permission", "query"}}},
                {"control.web.module.revoke", {{"module.id", "tabs"}, {"permission", "query"}}}}));

  // The built-in modules refuse to go; the refusal reaches the client.
  ClearEvents();
  // An error other than not-found becomes a 500 whose message is the engine's own text, where a
  // not-found error gets a fixed one.
  EXPECT_CALL(engine(), ModuleUninstall("tabs"))
      .WillOnce(Return(util::NewError("cannot uninstall a builtin module")));
  RouteReply reply = Serve("DELETE", "/v1/module/tabs/uninstall");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, Message("cannot uninstall a builtin module"));
  EXPECT_EQ(Events(),
            (std::vector<ReportedEvent>{{"control.web.module.error",
                                         {{"url", "/v1/module/tabs/uninstall"},
                                          {"error", "cannot uninstall a builtin module"}}}}));

  ClearEvents();
  // The different id keeps this call away from the expectation for "tabs", which has already been
  // used up.
  EXPECT_CALL(engine(), ModuleUninstall("other")).WillOnce(Return(util::Error()));
  EXPECT_EQ(Serve("DELETE", "/v1/module/other/uninstall").body, "{}");
  EXPECT_EQ(
      Events(),
      (std::vector<ReportedEvent>{{"control.web.module.uninstall", {{"module.id", "other"}}}}));

  // A null document is an empty request, and what follows the first value is ignored.
  EXPECT_CALL(engine(), ModuleGrant("tabs", "")).WillOnce(Return(util::Error()));
  // The decoded permission is empty, and the route hands it to the engine as it is: the
  // expectation above is for ModuleGrant("tabs", "").
  EXPECT_EQ(Serve("PUT", "/v1/module/tabs/grant", "null x").status, 200);

  // gmock tries the newest matching expectation first, so this one, which takes any arguments,
  // hides the earlier ModuleGrant expectations. From here on a body that fails to decode must
  // never reach the engine.
  EXPECT_CALL(engine(), ModuleGrant).Times(0);
  // The three bodies fail in different ways: nothing to read, valid JSON with the wrong type, and
  // JSON that breaks off after a key.
  for (const std::string body : {"", "{\"permission\":true}", "{\"permission\""}) {
    SCOPED_TRACE(body);
    reply = Serve("PUT", "/v1/module/tabs/grant", body);
    EXPECT_EQ(reply.status, 400);
    // Only the prefix is fixed, since the rest of the message depends on how the body failed.
    EXPECT_TRUE(reply.body.starts_with(R"({"message":"failed to decode request: )")) << reply.body;
  }
}

class ModuleInstallerRoutesTest : public EngineRoutesTest {};

// The test sets no engine answers: the refusal is the fixture's default. Each request body is
// complete, so the failure is the engine's and not one of decoding.
TEST_F(ModuleInstallerRoutesTest, CreateRoutesAnswerTheEnginesRefusal) {
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/module-installer/create-path", R"({"path":"/x"})"},
           {"/v1/module-installer/create-url", R"({"url":"http://127.0.0.1:1/m","version":"1"})"},
           {"/v1/module-installer/create-id", R"({"id":"tabs"})"}}) {
    SCOPED_TRACE(target);
    ClearEvents();
    const RouteReply reply = Serve("POST", target, body);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, Message("not implemented"));
    EXPECT_EQ(Events(),
              (std::vector<ReportedEvent>{{"control.web.module_installer.error",
                                           {{"url", target}, {"error", "not implemented"}}}}));
  }
}

TEST_F(ModuleInstallerRoutesTest, ListAndIdRoutesOnAnEmptyTable) {
  // Without a query the module filter is the empty text, next to the default limit 1 and offset 0.
  EXPECT_CALL(engine(), ModuleInstallerGetList(1, 0, ""))
      .WillOnce(Return(kuv::Page<kuv::ModuleInstallerState>{}));
  EXPECT_EQ(Serve("GET", "/v1/module-installer/list").body, R"({"count":0,"list":[]})");
  // The limit and the module come from the query, while the offset that was not given keeps its
  // default of 0.
  EXPECT_CALL(engine(), ModuleInstallerGetList(5, 0, "tabs"))
      .WillOnce(Return(kuv::Page<kuv::ModuleInstallerState>{}));
  EXPECT_EQ(Serve("GET", "/v1/module-installer/list?limit=5&module=tabs").status, 200);

  for (const auto& [method, suffix] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "state"},
                                                        {"GET", "metadata"},
                                                        {"PUT", "start"},
                                                        {"DELETE", "finish"},
                                                        {"DELETE", "cancel"}}) {
    SCOPED_TRACE(suffix);
    ClearEvents();
    const std::string target = "/v1/module-installer/nope/" + suffix;
    // One body serves all five rows. It gives finish a list it can decode, and the other routes
    // must still answer 404 with it present.
    RouteReply reply = Serve(method, target, R"({"permissions":["query"]})");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, Message("Installer not found"));
    EXPECT_EQ(Events(),
              (std::vector<ReportedEvent>{{"control.web.module_installer.error",
                                           {{"url", target}, {"error", "installer not found"}}}}));
    // Only the body is checked for the empty id; the event it may leave is dropped by
    // ClearEvents() on the next turn.
    EXPECT_EQ(Serve(method, "/v1/module-installer//" + suffix, "{}").body, Message("Missing ID"));
  }
}

// The engine makes no module installers today; the routes still answer an engine that
// does, with the shapes of the extension installer routes.
TEST_F(ModuleInstallerRoutesTest, SuccessfulInstallerRoutesReportTheirEvents) {
  kuv::ModuleInstallerState state;
  state.id = "inst";
  kuv::ModuleInstallerMetadata metadata;
  metadata.manifest = SampleManifest();
  // The values are told apart in the finish event below: "tabs" returns as module.id,
  // "/data/modules/tabs" as module.install_path and 77 as module.install_size. "/tmp/m" must not
  // appear in that event.
  metadata.data = {"tabs", "/tmp/m", "/data/modules/tabs", 77, ""};
  const util::Result<kuv::ModuleInstallerMetadata> answer = metadata;

  EXPECT_CALL(engine(), ModuleInstallerCreateID("tabs", "")).WillOnce(Return(state));
  EXPECT_CALL(engine(), ModuleInstallerStart("inst")).WillOnce(Return(util::Error()));
  EXPECT_CALL(engine(), ModuleInstallerGetMetadata("inst")).WillOnce(Return(answer));
  // The two finish expectations differ only in the permissions, so the arguments decide which
  // request meets which. A given list arrives as an optional holding it, and a body without the
  // key as nullopt, which keeps "not stated" distinct from an empty list.
  EXPECT_CALL(engine(), ModuleInstallerFinish("inst", Eq(std::optional(util::StringList{"query"}))))
      .WillOnce(Return(answer));
  EXPECT_CALL(engine(), ModuleInstallerFinish("inst", Eq(std::nullopt))).WillOnce(Return(answer));

  EXPECT_EQ(Serve("POST", "/v1/module-installer/create-id", R"({"id":"tabs"})").body,
            Named("state", state));
  EXPECT_EQ(Serve("PUT", "/v1/module-installer/inst/start").body, "{}");
  // The metadata route answers the bare object, while create and finish put theirs under a name.
  EXPECT_EQ(Serve("GET", "/v1/module-installer/inst/metadata").body,
            util::EncodeJSON(kuv::ToJSON(metadata)).value());
  EXPECT_EQ(
      Serve("DELETE", "/v1/module-installer/inst/finish", R"({"permissions":["query"]})").body,
      Named("metadata", metadata));
  EXPECT_EQ(Serve("DELETE", "/v1/module-installer/inst/finish", "{}").status, 200);

  const analytics::Properties finish = {{"installer.id", "inst"},
                                        {"permissions", util::ParseJSON(R"(["query"])").value()},
                                        {"module.manifest", kuv::ToJSON(metadata.manifest)},
                                        {"module.name", "tabs"},
                                        {"module.version", "1.0.0"},
                                        {"module.id", "tabs"},
                                        {"module.install_path", "/data/modules/tabs"},
                                        {"module.install_size", 77},
                                        {"module.has_public_key", false}};
  // Without permissions in the request the event keeps the key and gives it an empty JSON value;
  // leaving the key out would fail the comparison.
  analytics::Properties finish_without = finish;
  finish_without["permissions"] = util::JsonValue();
  // Five requests give four events: reading the metadata reports nothing.
  EXPECT_EQ(Events(),
            (std::vector<ReportedEvent>{
                {"control.web.module_installer.create.id",
                 {{"module.id", "tabs"}, {"module.version", ""}, {"installer.id", "inst"}}},
                {"control.web.module_installer.start", {{"installer.id", "inst"}}},
                {"control.web.module_installer.finish", finish},
                {"control.web.module_installer.finish", finish_without}}));
}

}  // namespace
}  // namespace web
