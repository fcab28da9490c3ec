// An engine on a temporary data folder with the tests' module registry, its platform
// channel on a real web server on 127.0.0.1, recorded analytics and a call log that
// the test modules and scripts write to. Extensions are written as folders below
// "extensions" and listed in "library.json" before the engine reloads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/server.h"
#include "kuv/engine/engine.h"
#include "kuv/engine/test_modules.h"
#include "kuv/records/library_manifest.h"
#include "support/captured_log.h"
#include "support/platform_client.h"
#include "support/recording_analytics.h"
#include "support/temp_dir.h"
#include "support/text_count.h"
#include "support/wait_until.h"
#include "util/json.h"
#include "util/logger.h"

namespace kuv::enginetest {

using namespace std::chrono_literals;

using testsupport::WaitUntil;

// What a test extension is made of.
struct TestExtension {
  std::string id;
  // manifest.json's "modules" as JSON text.
  std::string modules_json = "{}";
  // Script file name to its source, in manifest order.
  std::vector<std::pair<std::string, std::string>> scripts;
  bool enabled = true;
  std::string version = "1.0.0";
  std::string update_url;
  bool path_external = false;
  // Entries of the library's "modules" list of the extension; absent when empty.
  std::vector<std::string> loaded_modules;
  // Extra "scripts" entries that are not written as files.
  std::vector<std::string> extra_script_entries;
};

inline TestExtension Ext(std::string id, std::string modules_json,
                         std::vector<std::pair<std::string, std::string>> scripts,
                         bool enabled = true) {
  TestExtension extension;
  extension.id = std::move(id);
  extension.modules_json = std::move(modules_json);
  extension.scripts = std::move(scripts);
  extension.enabled = enabled;
  return extension;
}

inline TestExtension WithEntries(TestExtension extension, std::vector<std::string> entries) {
  extension.extra_script_entries = std::move(entries);
  return extension;
}

class EngineTest : public testing::Test {
 protected:
  EngineTest() : log_(std::make_shared<CallLog>()), registry_(MakeTestModuleLoaders(log_)) {}

  ~EngineTest() override {
    if (engine_) engine_->Dispose();
    engine_.reset();
    if (server_) {
      server_->Close();
      served_.wait();
    }
  }

  void SetUp() override {
    util::Result<testsupport::CapturedLog> opened = testsupport::OpenCapturedLog(dir_);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    stderr_log_ = std::move(*opened);
    logger_ = stderr_log_.logger;
    analytics_ = testsupport::RecordingAnalytics::Create();
    session_ = analytics_->NewRootSession("control.system.session");
    options_.module_loaders = &registry_;
    options_.manage_script_engine = false;
    options_.stop_scripts_interval = 20ms;
    options_.teardown_grace = 300ms;
    options_.end_teardown_grace = 300ms;
    options_.rpc.startup_queue_time = 0ms;
  }

  virtual Config MakeConfig() const {
    Config config;
    config.directory_data = dir_.path();
    config.directory_extensions = dir_.Join("extensions");
    config.directory_temp = dir_.Join("tmp");
    config.system.data_directory = dir_.path();
    // No agent answers here: the staging question fails at once.
    config.system.agent.lock_file = dir_.Join("no-agent.json");
    return config;
  }

  // Makes and initialises the engine and starts the web server with its channel.
  void StartEngine() {
    auto engine = NewEngine(MakeConfig(), Services{logger_, session_}, options_);
    ASSERT_TRUE(engine.ok()) << engine.error().Message();
    engine_ = *engine;
    router_ = std::make_shared<http::Router>();
    ASSERT_TRUE(engine_->Initialize(router_->root()).ok());
    server_ = std::make_unique<http::Server>(http::ServerOptions{}, router_);
    ASSERT_TRUE(server_->Listen().ok());
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  std::unique_ptr<testsupport::PlatformClient> ConnectPlatform() {
    auto client = testsupport::PlatformClient::Connect(server_->port());
    EXPECT_TRUE(client.ok()) << client.error().Message();
    if (!client.ok()) return nullptr;
    WaitUntil([&] { return engine_->rpc()->Stats().connections > 0; });
    return std::move(*client);
  }

  std::string ExtensionPath(const std::string& id) const { return dir_.Join("extensions/" + id); }

  // Writes the extension's folder and returns its library entry.
  LibraryManifestExtension WriteExtension(const TestExtension& extension) const {
    const std::string folder = "extensions/" + extension.id;
    std::string scripts = "[";
    for (const auto& [name, source] : extension.scripts) {
      dir_.WriteFile(folder + "/" + name, source);
      scripts += (scripts.size() > 1 ? ",\"" : "\"") + name + "\"";
    }
    for (const std::string& entry : extension.extra_script_entries) {
      scripts += (scripts.size() > 1 ? ",\"" : "\"") + entry + "\"";
    }
    scripts += "]";
    std::string manifest = R"({"manifest_version":"kuv-v1","name":"Test )" + extension.id +
                           R"(","version":")" + extension.version + R"(","scripts":)" + scripts +
                           R"(,"modules":)" + extension.modules_json;
    if (!extension.update_url.empty())
      manifest += R"(,"update_url":")" + extension.update_url + "\"";
    manifest += "}";
    dir_.WriteFile(folder + "/manifest.json", manifest);

    LibraryManifestExtension entry;
    entry.state.id = extension.id;
    entry.state.path = ExtensionPath(extension.id);
    entry.state.enabled = extension.enabled;
    entry.state.path_external = extension.path_external;
    if (!extension.loaded_modules.empty()) entry.modules = extension.loaded_modules;
    return entry;
  }

  void WriteLibrary(const std::vector<LibraryManifestExtension>& extensions,
                    const std::vector<LibraryManifestModule>& modules = {}) const {
    LibraryManifest library = NewLibraryManifest();
    library.extensions = extensions;
    library.modules = modules;
    ASSERT_TRUE(WriteLibraryManifest(library, dir_.path()).ok());
  }

  // Writes every extension, lists them in the library and reloads the engine.
  util::Error Install(const std::vector<TestExtension>& extensions) {
    std::vector<LibraryManifestExtension> entries;
    for (const TestExtension& extension : extensions) entries.push_back(WriteExtension(extension));
    WriteLibrary(entries);
    return engine_->Reload();
  }

  LibraryManifest ReadLibrary() const {
    auto library = ReadLibraryManifest(dir_.path());
    EXPECT_TRUE(library.ok()) << library.error().Message();
    return library.ok() ? *library : LibraryManifest{};
  }

  const LibraryManifestExtension* FindEntry(const LibraryManifest& library,
                                            const std::string& id) const {
    for (const auto& entry : library.extensions) {
      if (entry.state.id == id) return &entry;
    }
    return nullptr;
  }

  std::string Log() const { return testsupport::ReadFile(stderr_log_.path); }

  size_t LogCount(std::string_view text) const { return testsupport::CountOf(Log(), text); }

  // Waits until the log holds `text` at least `count` times (for log_wait_ at most).
  bool WaitForLogCount(std::string_view text, size_t count) {
    const bool reached = WaitUntil([&] { return LogCount(text) >= count; }, log_wait_);
    EXPECT_TRUE(reached) << "fewer than " << count << " of: " << text << "\nlog:\n" << Log();
    return reached;
  }

  testsupport::TempDir dir_;
  testsupport::CapturedLog stderr_log_;
  std::chrono::milliseconds log_wait_ = 5s;
  std::shared_ptr<util::Logger> logger_;
  std::shared_ptr<testsupport::RecordingAnalytics> analytics_;
  std::shared_ptr<analytics::IAnalyticsSession> session_;
  std::shared_ptr<CallLog> log_;
  ModuleLoaders registry_;
  EngineOptions options_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::future<util::Error> served_;
};

}  // namespace kuv::enginetest
