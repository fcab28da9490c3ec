// The engine-backed routes over loopback against the real engine: an extension is
// installed from a folder through the installer routes, driven through every extension
// route and uninstalled; the module routes answer for the built-in modules.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "kuv/engine/engine.h"
#include "kuv/modules/builtin_modules.h"
#include "support/recording_analytics.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/json.h"
#include "util/logger.h"
#include "web/running_server.h"

namespace web {
namespace {

using testsupport::ClientResponse;

// The member at `path`; null, and a failure, when it is missing.
const util::JsonValue& At(const util::JsonValue& value,
                          std::initializer_list<std::string_view> path) {
  static const util::JsonValue kMissing;
  const util::JsonValue* at = &value;
  for (std::string_view key : path) {
    at = at->Find(key);
    if (at == nullptr) {
      ADD_FAILURE() << "no member " << key << " in " << util::EncodeJSON(value).value();
      return kMissing;
    }
  }
  return *at;
}

bool Flag(const util::JsonValue& value, std::initializer_list<std::string_view> path) {
  return At(value, path).AsBool();
}

class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    null_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    util::LoggerOptions logger_options;
    logger_options.stderr_fd = null_fd_;
    logger_ = util::NewLogger(data_.Join("logs"), false, logger_options).value();
    analytics_ = testsupport::RecordingAnalytics::Create();
    session_ = analytics_->NewRootSession();

    kuv::Config config;
    config.directory_data = data_.path();
    config.directory_extensions = data_.Join("extensions");
    config.directory_temp = data_.Join("tmp");
    config.system.data_directory = data_.path();
    config.system.agent.lock_file = data_.Join("no-agent.json");
    kuv::EngineOptions options;
    options.module_loaders = &kuv::BuiltinModuleLoaders();
    // The test's process starts the script engine once for every test.
    options.manage_script_engine = false;
    options.rpc.startup_queue_time = std::chrono::milliseconds(0);
    options.update_tick = std::chrono::hours(1);
    engine_ = kuv::NewEngine(config, {logger_, session_}, options).value();

    Config web_config;
    web_config.system = std::make_shared<sysutil::LaunchConfig>(config.system);
    Services services;
    services.logger = logger_;
    services.kuv = engine_;
    services.analytics = session_;
    server_ = std::make_unique<RunningServer>(web_config, services);
    ASSERT_FALSE(engine_->Initialize(server_->server().Router()));
    ASSERT_FALSE(engine_->Reload());
  }

  void TearDown() override {
    server_.reset();
    if (engine_) engine_->Dispose();
    engine_.reset();
    if (logger_) logger_->Close();
    if (null_fd_ >= 0) close(null_fd_);
  }

  // The reply as JSON, after checking its status.
  util::JsonValue Call(const std::string& method, const std::string& target, int status = 200,
                       const std::string& body = "") {
    const ClientResponse response = server_->Send(method, target, body);
    EXPECT_EQ(response.status, status) << method << " " << target << ": " << response.body;
    return ParseReply(response);
  }

  // Polls the installer until `done` holds for its state; fails on a failed installer.
  util::JsonValue WaitForInstaller(const std::string& id,
                                   const std::function<bool(const util::JsonValue&)>& done) {
    util::JsonValue state;
    bool failed = false;
    const bool ended = testsupport::WaitUntil(
        [&] {
          const util::JsonValue reply = Call("GET", "/v1/extension-installer/" + id + "/state");
          state = At(reply, {"state"});
          if (!state.is_object()) return true;
          failed = Flag(state, {"failed"});
          return failed || done(state);
        },
        std::chrono::seconds(20), std::chrono::milliseconds(5));
    if (failed) ADD_FAILURE() << "installer failed: " << At(state, {"error"}).AsString();
    if (!ended) ADD_FAILURE() << "installer did not get there in time";
    return state;
  }

  testsupport::TempDir data_;
  testsupport::TempDir source_;
  int null_fd_ = -1;
  std::shared_ptr<util::Logger> logger_;
  std::shared_ptr<testsupport::RecordingAnalytics> analytics_;
  std::shared_ptr<analytics::IAnalyticsSession> session_;
  std::shared_ptr<kuv::Engine> engine_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(EndToEndTest, InstallDriveAndUninstallAnExtensionFromAFolder) {
  source_.WriteFile("ext/manifest.json", R"({
    "manifest_version": "kuv-v1",
    "name": "Loopback sample",
    "version": "1.0.0",
    "scripts": ["main.js"],
    "modules": {
      "console": {},
      "runtime": {"optional_permissions": ["reload"]},
      "tabs": {"optional": true}
    }
  })");
  source_.WriteFile("ext/main.js", "console.log('sample loaded');\n");
  const std::string folder = source_.Join("ext");

  // Create, wait for the metadata, start, wait for the installation, finish.
  util::JsonValue reply =
      Call("POST", "/v1/extension-installer/create-path", 200, R"({"path":")" + folder + R"("})");
  const std::string installer = At(reply, {"state", "id"}).AsString();
  ASSERT_EQ(installer.size(), 16u);
  WaitForInstaller(installer,
                   [](const util::JsonValue& s) { return At(s, {"metadata"}).AsBool(); });
  const util::JsonValue metadata =
      Call("GET", "/v1/extension-installer/" + installer + "/metadata");
  EXPECT_EQ(At(metadata, {"manifest", "name"}).AsString(), "Loopback sample");
  const std::string id = At(metadata, {"data", "extension_id"}).AsString();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(At(metadata, {"data", "install_path"}).AsString(), folder);
  EXPECT_TRUE(Flag(metadata, {"modules", "tabs", "optional"}));
  EXPECT_TRUE(Flag(metadata, {"permissions", "runtime", "reload", "optional"}));

  EXPECT_EQ(Call("PUT", "/v1/extension-installer/" + installer + "/start"),
            util::JsonValue::EmptyObject());
  WaitForInstaller(installer,
                   [](const util::JsonValue& s) { return At(s, {"completed"}).AsBool(); });
  reply = Call("DELETE", "/v1/extension-installer/" + installer + "/finish", 200,
               R"({"modules":[],"permissions":{}})");
  EXPECT_EQ(At(reply, {"metadata", "data", "extension_id"}).AsString(), id);
  Call("GET", "/v1/extension-installer/" + installer + "/state", 404);

  // Listed, readable.
  reply = Call("GET", "/v1/extension/list?limit=10");
  EXPECT_EQ(At(reply, {"count"}).text(), "1");
  ASSERT_EQ(At(reply, {"list"}).AsArray().size(), 1u);
  const util::JsonValue& listed = At(reply, {"list"}).AsArray()[0];
  EXPECT_EQ(At(listed, {"id"}).AsString(), id);
  EXPECT_TRUE(At(listed, {"enabled"}).AsBool());
  EXPECT_TRUE(At(listed, {"path_external"}).AsBool());
  const std::string base = "/v1/extension/" + id;
  EXPECT_EQ(At(Call("GET", base + "/state"), {"state", "path"}).AsString(), folder);
  EXPECT_EQ(At(Call("GET", base + "/error"), {"error"}).AsString(), "No error");
  EXPECT_EQ(At(Call("GET", base + "/manifest"), {"manifest", "version"}).AsString(), "1.0.0");
  EXPECT_FALSE(Flag(Call("GET", base + "/modules"), {"modules", "tabs", "loaded"}));
  EXPECT_TRUE(Flag(Call("GET", base + "/modules"), {"modules", "console", "loaded"}));
  EXPECT_FALSE(
      Flag(Call("GET", base + "/permissions"), {"permissions", "runtime", "reload", "granted"}));

  // Disable, enable, reload.
  Call("PUT", base + "/disable");
  EXPECT_FALSE(Flag(Call("GET", base + "/state"), {"state", "enabled"}));
  Call("PUT", base + "/enable");
  EXPECT_TRUE(Flag(Call("GET", base + "/state"), {"state", "enabled"}));
  Call("PUT", base + "/reload");
  EXPECT_EQ(At(Call("GET", base + "/error"), {"error"}).AsString(), "No error");

  // An optional module in and out, an optional permission granted and revoked.
  Call("PUT", base + "/module-load", 200, R"({"module":"tabs"})");
  EXPECT_TRUE(Flag(Call("GET", base + "/modules"), {"modules", "tabs", "loaded"}));
  Call("PUT", base + "/module-unload", 200, R"({"module":"tabs"})");
  EXPECT_FALSE(Flag(Call("GET", base + "/modules"), {"modules", "tabs", "loaded"}));
  Call("PUT", base + "/permission-grant", 200, R"({"module":"runtime","permission":"reload"})");
  EXPECT_TRUE(
      Flag(Call("GET", base + "/permissions"), {"permissions", "runtime", "reload", "granted"}));
  Call("PUT", base + "/permission-revoke", 200, R"({"module":"runtime","permission":"reload"})");
  EXPECT_FALSE(
      Flag(Call("GET", base + "/permissions"), {"permissions", "runtime", "reload", "granted"}));

  // Gone from the engine, kept on disk: it was installed in place.
  Call("DELETE", base + "/uninstall");
  EXPECT_EQ(At(Call("GET", "/v1/extension/list"), {"count"}).text(), "0");
  EXPECT_EQ(At(Call("GET", base + "/state", 404), {"message"}).AsString(), "Extension not found");
  struct stat info {};
  EXPECT_EQ(stat((folder + "/manifest.json").c_str(), &info), 0);

  std::set<std::string> events;
  for (const auto& call : analytics_->Events()) events.insert(call.identifier);
  for (const char* expected :
       {"control.web.extension_installer.create.path", "control.web.extension_installer.start",
        "control.web.extension_installer.finish", "control.web.extension.disable",
        "control.web.extension.enable", "control.web.extension.reload",
        "control.web.extension.module.load", "control.web.extension.module.unload",
        "control.web.extension.permission.grant", "control.web.extension.permission.revoke",
        "control.web.extension.uninstall"}) {
    EXPECT_TRUE(events.count(expected)) << expected;
  }
}

// A path that names nothing is answered with the ordinary message; a very long one is
// quoted only in part, however large the request.
TEST_F(EndToEndTest, CreatePathQuotesALongPathOnlyInPart) {
  const std::string missing = data_.Join("missing");
  const std::string huge = "/" + std::string(2 << 20, 'p');
  const std::string huge_shown = "/" + std::string(1023, 'p') + "... (2096129 bytes more)";
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {missing, "failed to create path extension installer via path " + missing +
                         ": path does not exist: stat " + missing + ": no such file or directory"},
           {huge, "failed to create path extension installer via path " + huge_shown +
                      ": path does not exist: stat " + huge_shown + ": file name too long"},
       }) {
    SCOPED_TRACE(c.path.size());
    const util::JsonValue reply =
        Call("POST", "/v1/extension-installer/create-path", 500, R"({"path":")" + c.path + R"("})");
    EXPECT_EQ(At(reply, {"message"}).AsString(), c.message);
  }
}

TEST_F(EndToEndTest, ModuleRoutesOnTheBuiltInModules) {
  const std::set<std::string> builtin = {"console",     "runtime",  "tabs",   "timers",
                                         "websessions", "webviews", "windows"};
  util::JsonValue reply = Call("GET", "/v1/module/list?limit=10");
  EXPECT_EQ(At(reply, {"count"}).text(), "7");
  std::set<std::string> listed;
  for (const util::JsonValue& state : At(reply, {"list"}).AsArray()) {
    listed.insert(At(state, {"id"}).AsString());
  }
  EXPECT_EQ(listed, builtin);
  // Without paging values: one module, and the count of all.
  reply = Call("GET", "/v1/module/list");
  EXPECT_EQ(At(reply, {"count"}).text(), "7");
  EXPECT_EQ(At(reply, {"list"}).AsArray().size(), 1u);

  for (const std::string& id : builtin) {
    SCOPED_TRACE(id);
    const std::string base = "/v1/module/" + id;
    EXPECT_EQ(At(Call("GET", base + "/state"), {"state", "id"}).AsString(), id);
    const util::JsonValue manifest = At(Call("GET", base + "/manifest"), {"manifest"});
    EXPECT_FALSE(At(manifest, {"name"}).AsString().empty());
    EXPECT_FALSE(At(manifest, {"version"}).AsString().empty());
    EXPECT_TRUE(At(Call("GET", base + "/permissions"), {"permissions"}).is_object());
    EXPECT_EQ(server_->Send("GET", base + "/updates?limit=5").body, R"({"count":0,"list":[]})");
    // The built-in modules stay.
    const util::JsonValue refused = Call("DELETE", base + "/uninstall", 500);
    EXPECT_NE(At(refused, {"message"}).AsString().find("cannot uninstall a builtin module"),
              std::string::npos);
  }
  EXPECT_EQ(At(Call("GET", "/v1/module/list"), {"count"}).text(), "7");

  // A declared permission can be granted and revoked module-wide; an undeclared one not.
  Call("PUT", "/v1/module/tabs/grant", 200, R"({"permission":"external.query"})");
  Call("PUT", "/v1/module/tabs/revoke", 200, R"({"permission":"external.query"})");
  Call("PUT", "/v1/module/tabs/grant", 500, R"({"permission":"no.such.permission"})");

  EXPECT_EQ(At(Call("GET", "/v1/module/nope/state", 404), {"message"}).AsString(),
            "Module not found");
  Call("GET", "/v1/module/nope/updates", 404);

  // No module installers are offered.
  reply = Call("POST", "/v1/module-installer/create-path", 500, R"({"path":"/x"})");
  EXPECT_NE(At(reply, {"message"}).AsString().find("not implemented"), std::string::npos);
  EXPECT_EQ(server_->Send("GET", "/v1/module-installer/list").body, R"({"count":0,"list":[]})");
}

}  // namespace
}  // namespace web
