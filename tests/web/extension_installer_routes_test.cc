/*
 * Sends requests to the installer routes through the fixture's router and compares the status, the
 * body and the reported events with what the mocked engine was told to answer. The sample records
 * serve both as the engine's answer and as the source of the expected JSON, so a route that alters
 * a record shows up. Expectations have to be set before the request is served, and events pile up
 * until ClearEvents is called, so tests clear them between requests whose events they compare.
 */
#include "web/extension_installer_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kuv/api/errors.h"
#include "web/engine_routes_fixture.h"

namespace web {
namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::Return;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ExtensionInstallerRoutesTest : public EngineRoutesTest {};

kuv::ExtensionInstallerState SampleState() {
  kuv::ExtensionInstallerState state;
  state.id = "abcdefghijklmnop";
  state.running = true;
  return state;
}

// Only the key varies, because the finish route reports whether there is one. The other values are
// fixed and turn up again in the expected events.
kuv::ExtensionInstallerMetadata SampleMetadata(std::string public_key) {
  kuv::ExtensionInstallerMetadata metadata;
  metadata.manifest.manifest_version = "kuv-v1";
  metadata.manifest.name = "Sample";
  metadata.manifest.version = "1.2.3";
  // These braces fill the records by position, so a reordered field in a record would shift the
  // values, unnoticed wherever the types still fit.
  metadata.modules = {{"tabs", {"Tabs", "Browser tabs", true, "1"}}};
  metadata.permissions = {{"tabs", {{"query", {"Read tabs", true, false}}}}};
  metadata.data = {"ext-id", "/tmp/work", "/data/extensions/ext-id", 4096, std::move(public_key)};
  return metadata;
}

// As the engine answers it (spelt out: the implicit conversion inside gmock's Return
// trips a false uninitialised-value warning of the compiler).
util::Result<kuv::ExtensionInstallerMetadata> Answer(kuv::ExtensionInstallerMetadata metadata) {
  return metadata;
}

TEST_F(ExtensionInstallerRoutesTest, CreateRoutesPassTheBodyAndReportTheNewInstaller) {
  const util::StringList icons = {"16", "32"};
  // WillOnce demands exactly one call with exactly these arguments; a missing, repeated or
  // different call fails the test.
  EXPECT_CALL(engine(), ExtensionInstallerCreatePath("/home/u/ext", icons))
      .WillOnce(Return(SampleState()));
  RouteReply reply = Serve("POST", "/v1/extension-installer/create-path",
                           R"({"path":"/home/u/ext","icons":["16","32"]})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, Named("state", SampleState()));
  // The event joins what was asked for, the path, with what the engine answered, the new
  // installer's id, so it can only be reported after the engine has replied.
  EXPECT_EQ(Events(), (std::vector<ReportedEvent>{
                          {"control.web.extension_installer.create.path",
                           {{"path", "/home/u/ext"}, {"installer.id", "abcdefghijklmnop"}}}}));

  // Left-out version and icons: an empty text and no icons.
  ClearEvents();
  EXPECT_CALL(engine(),
              ExtensionInstallerCreateURL("http://127.0.0.1:1/p.kuv", "", util::StringList{}))
      .WillOnce(Return(SampleState()));
  // The upper-case "URL" is deliberate input: the create-failure cases send "url", and both
  // spellings must reach the same field.
  reply =
      Serve("POST", "/v1/extension-installer/create-url", R"({"URL":"http://127.0.0.1:1/p.kuv"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, Named("state", SampleState()));
  EXPECT_EQ(Events(), (std::vector<ReportedEvent>{{"control.web.extension_installer.create.url",
                                                   {{"url", "http://127.0.0.1:1/p.kuv"},
                                                    {"version", ""},
                                                    {"installer.id", "abcdefghijklmnop"}}}}));

  ClearEvents();
  // Here "id" names the extension to fetch, while the reply carries the id of the installer; the
  // event keeps them apart as "extension.id" and "installer.id".
  EXPECT_CALL(engine(), ExtensionInstallerCreateID("ext-id", "2.0", util::StringList{"48"}))
      .WillOnce(Return(SampleState()));
  reply = Serve("POST", "/v1/extension-installer/create-id",
                R"({"id":"ext-id","version":"2.0","icons":["48"]})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Events(), (std::vector<ReportedEvent>{{"control.web.extension_installer.create.id",
                                                   {{"extension.id", "ext-id"},
                                                    {"extension.version", "2.0"},
                                                    {"installer.id", "abcdefghijklmnop"}}}}));
}

TEST_F(ExtensionInstallerRoutesTest, CreateFailuresAnswer500Or400AndAreReported) {
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string error;  // also the message for 500
  };
  const std::vector<Case> cases = {
      // The fake engine implements no installer.
      {"/v1/extension-installer/create-path", R"({"path":"/x"})", 500, "not implemented"},
      {"/v1/extension-installer/create-url", R"({"url":"u"})", 500, "not implemented"},
      {"/v1/extension-installer/create-id", R"({"id":"e"})", 500, "not implemented"},
      {"/v1/extension-installer/create-path", "", 400, "failed to decode request: EOF"},
  };
  // The first three bodies are valid and fail in the engine with 500. The empty body fails while
  // it is decoded, which is the client's mistake and so a 400. Either way the event carries the
  // same text as the reply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    ClearEvents();
    const RouteReply reply = Serve("POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, Message(c.error));
    EXPECT_EQ(Events(), (std::vector<ReportedEvent>{{"control.web.extension_installer.error",
                                                     {{"url", c.target}, {"error", c.error}}}}));
  }
  // An installer whose creation failed cannot be found afterwards either.
  EXPECT_CALL(engine(), ExtensionInstallerCreatePath("/x", _))
      .WillOnce(Return(util::Wrap(kuv::ErrNotFound, "failed to create path extension installer")));
  // The path got a 500 in the loop above; now the error wraps ErrNotFound and the answer is 404.
  // The status thus depends on the wrapped cause and not on the route or the outer text.
  EXPECT_EQ(Serve("POST", "/v1/extension-installer/create-path", R"({"path":"/x"})").status, 404);
}

TEST_F(ExtensionInstallerRoutesTest, ListPassesPagingAndTheExtensionFilter) {
  // Without a query the engine is asked for one entry from offset 0, with an empty extension
  // filter.
  EXPECT_CALL(engine(), ExtensionInstallerGetList(1, 0, ""))
      .WillOnce(Return(kuv::Page<kuv::ExtensionInstallerState>{}));
  EXPECT_EQ(Serve("GET", "/v1/extension-installer/list").body, R"({"count":0,"list":[]})");

  // The count of 2 beside a single entry shows that the route passes on the engine's total and
  // does not count the list. In the query, "ext+id" stands for "ext id", as a plus sign is a space
  // there.
  EXPECT_CALL(engine(), ExtensionInstallerGetList(10, 1, "ext id"))
      .WillOnce(Return(kuv::Page<kuv::ExtensionInstallerState>{{SampleState()}, 2}));
  const RouteReply reply =
      Serve("GET", "/v1/extension-installer/list?limit=10&offset=1&extension=ext+id");
  EXPECT_EQ(reply.body, "{\"count\":2,\"list\":[" +
                            util::EncodeJSON(kuv::ToJSON(SampleState())).value() + "]}");

  // Both expectations above are used up, so if the bad limit got as far as the engine, that call
  // would fail the test.
  const RouteReply bad = Serve("GET", "/v1/extension-installer/list?limit=x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, Message("Invalid limit parameter"));
}

TEST_F(ExtensionInstallerRoutesTest, StateMetadataStartAndCancel) {
  // ON_CALL sets an answer without demanding a call, and only for the id "inst". That the engine
  // was asked shows in the bodies below.
  ON_CALL(engine(), ExtensionInstallerGetState("inst")).WillByDefault(Return(SampleState()));
  ON_CALL(engine(), ExtensionInstallerGetMetadata("inst"))
      .WillByDefault(Return(Answer(SampleMetadata(""))));
  ON_CALL(engine(), ExtensionInstallerStart("inst")).WillByDefault(Return(util::Error()));
  ON_CALL(engine(), ExtensionInstallerCancel("inst")).WillByDefault(Return(util::Error()));

  EXPECT_EQ(Serve("GET", "/v1/extension-installer/inst/state").body, Named("state", SampleState()));
  // The metadata is the record itself, not wrapped.
  EXPECT_EQ(Serve("GET", "/v1/extension-installer/inst/metadata").body,
            util::EncodeJSON(kuv::ToJSON(SampleMetadata(""))).value());
  // Neither of the two reads reports an event; the list below therefore holds only the start and
  // the cancellation, in the order of the requests.
  EXPECT_TRUE(Events().empty());

  EXPECT_EQ(Serve("PUT", "/v1/extension-installer/inst/start").body, "{}");
  EXPECT_EQ(Serve("DELETE", "/v1/extension-installer/inst/cancel").body, "{}");
  EXPECT_EQ(Events(), (std::vector<ReportedEvent>{
                          {"control.web.extension_installer.start", {{"installer.id", "inst"}}},
                          {"control.web.extension_installer.cancel", {{"installer.id", "inst"}}}}));
}

TEST_F(ExtensionInstallerRoutesTest, UnknownAndMissingIdsOnEveryIdRoute) {
  // The engine answers "not found" also for metadata that is not loaded yet.
  const std::vector<std::pair<std::string, std::string>> routes = {{"GET", "state"},
                                                                   {"GET", "metadata"},
                                                                   {"PUT", "start"},
                                                                   {"DELETE", "finish"},
                                                                   {"DELETE", "cancel"}};
  for (const auto& [method, suffix] : routes) {
    SCOPED_TRACE(method + " " + suffix);
    ClearEvents();
    const std::string target = "/v1/extension-installer/nope/" + suffix;
    // The "{}" matters for finish, which reads a body: it is valid there, so the 404 comes from
    // the unknown id and not from decoding.
    RouteReply reply = Serve(method, target, "{}");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, Message("Installer not found"));
    // The reply has a capitalised message for the client, while the event keeps the error's own
    // lower-case text.
    EXPECT_EQ(Events(),
              (std::vector<ReportedEvent>{{"control.web.extension_installer.error",
                                           {{"url", target}, {"error", "installer not found"}}}}));
    // The doubled slash leaves the id segment empty. The route must still match and answer 400, so
    // the path may not be tidied to a single slash on the way.
    reply = Serve(method, "/v1/extension-installer//" + suffix, "{}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, Message("Missing ID"));
  }
}

TEST_F(ExtensionInstallerRoutesTest, FinishPassesTheChoicesAndReportsTheInstallation) {
  const util::StringList modules = {"tabs"};
  const util::JsonObjectText permissions(R"({"tabs":["query"]})");
  // The engine takes both choices as optionals, so that a choice left out differs from an empty
  // one. Wrapping the expected values checks that they arrive as present.
  EXPECT_CALL(engine(), ExtensionInstallerFinish("inst", Eq(std::optional(modules)),
                                                 Eq(std::optional(permissions))))
      .WillOnce(Return(Answer(SampleMetadata("-----BEGIN PUBLIC KEY-----"))));
  const RouteReply reply = Serve("DELETE", "/v1/extension-installer/inst/finish",
                                 R"({"modules":["tabs"],"Permissions":{"tabs":["query"]}})");
  EXPECT_EQ(reply.status, 200);
  // Unlike the metadata route, finish wraps the record in a "metadata" member.
  EXPECT_EQ(reply.body, Named("metadata", SampleMetadata("-----BEGIN PUBLIC KEY-----")));
  // The key passed here does not matter, since only the manifest is used. The event below says
  // merely that a key exists and does not contain the key itself.
  const kuv::ExtensionInstallerMetadata metadata = SampleMetadata("");
  EXPECT_EQ(Events(), (std::vector<ReportedEvent>{
                          {"control.web.extension_installer.finish",
                           {{"installer.id", "inst"},
                            {"modules", util::ParseJSON(R"(["tabs"])").value()},
                            {"permission", util::ParseJSON(R"({"tabs":["query"]})").value()},
                            {"extension.manifest", kuv::ToJSON(metadata.manifest)},
                            {"extension.name", "Sample"},
                            {"extension.version", "1.2.3"},
                            {"extension.id", "ext-id"},
                            {"extension.install_path", "/data/extensions/ext-id"},
                            {"extension.install_size", 4096},
                            {"extension.has_public_key", true}}}}));

  // Left-out choices reach the engine as absent; an unsigned package has no key.
  ClearEvents();
  // With "{}" both optionals must be empty; an empty list would instead mean that the user chose
  // no modules.
  EXPECT_CALL(engine(), ExtensionInstallerFinish("inst", Eq(std::nullopt), Eq(std::nullopt)))
      .WillOnce(Return(Answer(SampleMetadata(""))));
  EXPECT_EQ(Serve("DELETE", "/v1/extension-installer/inst/finish", "{}").status, 200);
  const std::vector<ReportedEvent> events = Events();
  ASSERT_EQ(events.size(), 1u);
  const analytics::Properties& properties = events[0].properties;
  // Choices left out are reported as null and not dropped from the event, so the names must still
  // be there.
  EXPECT_TRUE(properties.at("modules").is_null());
  EXPECT_TRUE(properties.at("permission").is_null());
  EXPECT_EQ(properties.at("extension.has_public_key"), util::JsonValue(false));

  // The engine's refusal passes through.
  ClearEvents();
  // The newest matching expectation is tried first, so this one takes the next call although the
  // earlier ones, already used up, would match some of its arguments.
  EXPECT_CALL(engine(), ExtensionInstallerFinish("inst", _, _))
      .WillOnce(Return(util::NewError("installation is in progress")));
  const RouteReply refused = Serve("DELETE", "/v1/extension-installer/inst/finish", "{}");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, Message("installation is in progress"));
  EXPECT_EQ(Events(), (std::vector<ReportedEvent>{{"control.web.extension_installer.error",
                                                   {{"url", "/v1/extension-installer/inst/finish"},
                                                    {"error", "installation is in progress"}}}}));

  // Choices of the wrong shape never reach the engine.
  EXPECT_CALL(engine(), ExtensionInstallerFinish).Times(0);
  // The cases are a text in place of the list, a number inside the list, an array in place of the
  // object, and a text in place of a permission list. The last one puts a valid empty list before
  // a bad one, so a check that stops at the first module would let it through.
  for (const std::string body :
       {R"({"modules":"tabs"})", R"({"modules":["tabs",1]})", R"({"permissions":["query"]})",
        R"({"permissions":{"tabs":"query"}})", R"({"permissions":{"a":[],"tabs":["query",1]}})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Serve("DELETE", "/v1/extension-installer/inst/finish", body).status, 400);
  }
}

}  // namespace
}  // namespace web
