// The web server over loopback in front of a real engine with the built-in modules, on
// a temporary data folder, for tests that drive the routes as a local client would and
// check what the engine saved in "library.json" and wrote to its log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kuv/engine/engine.h"
#include "kuv/modules/builtin_modules.h"
#include "kuv/records/library_manifest.h"
#include "support/captured_log.h"
#include "support/recording_analytics.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/json.h"
#include "util/logger.h"
#include "web/running_server.h"

namespace web {

// The member at `path`; null, and a failure, when it is missing.
inline const util::JsonValue& At(const util::JsonValue& value,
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

inline bool Flag(const util::JsonValue& value, std::initializer_list<std::string_view> path) {
  return At(value, path).AsBool();
}

class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    util::Result<testsupport::CapturedLog> opened = testsupport::OpenCapturedLog(data_);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    log_ = std::move(*opened);
    logger_ = log_.logger;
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
  }

  // The reply as JSON, after checking its status.
  util::JsonValue Call(const std::string& method, const std::string& target, int status = 200,
                       const std::string& body = "") {
    const testsupport::ClientResponse response = server_->Send(method, target, body);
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

  // An installed extension as the installer leaves one: its folder under "extensions"
  // with "manifest.json" (`modules` is its "modules" member as JSON text) and one script,
  // "main.js", listed in "library.json". The engine reads it at the next restart.
  void WriteInstalledExtension(const std::string& id, const std::string& modules,
                               const std::string& script, bool enabled = true) {
    const std::string folder = "extensions/" + id;
    data_.WriteFile(folder + "/main.js", script);
    data_.WriteFile(folder + "/manifest.json",
                    R"({"manifest_version":"kuv-v1","name":"Sample )" + id +
                        R"(","version":"1.0.0","scripts":["main.js"],"modules":)" + modules + "}");
    kuv::LibraryManifest library = SavedLibrary();
    kuv::LibraryManifestExtension entry;
    entry.state.id = id;
    entry.state.path = data_.Join(folder);
    entry.state.enabled = enabled;
    library.extensions.push_back(entry);
    ASSERT_FALSE(kuv::WriteLibraryManifest(library, data_.path()));
  }

  // "library.json" as it is on disk.
  std::string LibraryText() const { return testsupport::ReadFile(data_.Join("library.json")); }
  // "library.json" as saved; an empty library when there is none yet.
  kuv::LibraryManifest SavedLibrary() const {
    util::Result<kuv::LibraryManifest> library = kuv::ReadLibraryManifest(data_.path());
    return library.ok() ? *library : kuv::NewLibraryManifest();
  }
  // The extension's saved entry; a failure, and an empty entry, when there is none.
  kuv::LibraryManifestExtension SavedEntry(const std::string& id) const {
    for (const kuv::LibraryManifestExtension& entry : SavedLibrary().extensions) {
      if (entry.state.id == id) return entry;
    }
    ADD_FAILURE() << "no entry " << id << " in library.json";
    return {};
  }

  // What the engine has logged so far.
  std::string Log() const { return testsupport::ReadFile(log_.path); }

  testsupport::TempDir data_;
  testsupport::TempDir source_;
  testsupport::CapturedLog log_;
  std::shared_ptr<util::Logger> logger_;
  std::shared_ptr<testsupport::RecordingAnalytics> analytics_;
  std::shared_ptr<analytics::IAnalyticsSession> session_;
  std::shared_ptr<kuv::Engine> engine_;
  std::unique_ptr<RunningServer> server_;
};

}  // namespace web
