// Engine tests of an extension whose scripts are stopped at a limit, with the built-in
// modules: a calm extension runs beside it, and what the stop must leave behind (the
// extension disabled with its error, its isolate gone, the rest going on) is checked
// the same way whatever the limit.
#pragma once

#include <chrono>
#include <string>

#include "kuv/engine/engine_fixture.h"
#include "kuv/engine/extension.h"
#include "kuv/modules/builtin_modules.h"
#include "util/json.h"

namespace kuv::enginetest {

// Keeps working beside the stopped extension: a timer that logs.
// Hogs fed by a timer, as a script with a bug would be: each grows one hash table whose
// backing store, at some point, is allocated whole while the script is being stopped.
inline constexpr const char* kMapHog = R"(
  var m = new Map(), n = 0;
  setInterval(function () { for (var i = 0; i < 5000; i++) { m.set(n, n); n++; } }, 1);
)";
inline constexpr const char* kSetHog = R"(
  var s = new Set(), n = 0;
  setInterval(function () { for (var i = 0; i < 5000; i++) s.add('k' + (n++)); }, 1);
)";
inline constexpr const char* kDictionaryHog = R"(
  var o = {}, n = 0;
  setInterval(function () { for (var i = 0; i < 5000; i++) o['k' + (n++)] = n; }, 1);
)";
// One call of a builtin that sets every element before it would look at a stop.
inline constexpr const char* kSparseFillHog = R"(
  setTimeout(function () { var a = new Array(120e6).fill(1.5); }, 100);
)";

inline constexpr const char* kCalmScript = R"(
  console.log("calm started");
  setInterval(() => console.log("calm tick"), 5);
)";

class StoppedExtensionTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    options_.module_loaders = &BuiltinModuleLoaders();
    log_wait_ = 20s;
  }

  // Waits until the extension is disabled with an error.
  bool WaitStopped(const std::string& id) {
    return WaitUntil(
        [&] {
          const util::Result<ExtensionState> state = engine_->ExtensionGetState(id);
          return state.ok() && !state->enabled && state->has_error;
        },
        20s);
  }

  bool ReportedToAnalytics(const std::string& text) const {
    for (const auto& event : analytics_->EventsNamed("control.kuv.extension.error")) {
      const auto error = event.properties.find("error");
      if (error != event.properties.end() && error->second.AsString() == text) return true;
    }
    return false;
  }

  bool IsolateOf(const std::string& id) {
    Engine::Lock lock = engine_->AcquireLock();
    const auto found = engine_->extensions().find(id);
    return found != engine_->extensions().end() && found->second->isolate() != nullptr;
  }

  // The calm extension still runs its timer, and the platform channel still answers.
  void ExpectTheRestGoesOn(testsupport::PlatformClient& platform) {
    const size_t ticks = LogCount("calm tick");
    EXPECT_TRUE(WaitForLogCount("calm tick", ticks + 3));
    platform.SendText(R"({"method":"kuv.runtime.getPlatformInfo","params":["calm"],"id":"p"})");
    // The calm ticks reach the platform too: look past them.
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      const auto message = platform.WaitForMessage(200ms);
      answered = message && *message == R"({"result":{"os":"linux","arch":"x86-64"},"id":"p"})";
    }
    EXPECT_TRUE(answered);
    const util::Result<ExtensionState> calm = engine_->ExtensionGetState("calm");
    ASSERT_TRUE(calm.ok());
    EXPECT_TRUE(calm->enabled);
    EXPECT_FALSE(calm->has_error);
  }

  // Installs a folder whose one script is `script`, loading the modules of
  // `modules_json`, through an installer, and finishes it; `*id` is the new extension's
  // id once its metadata is known. The finish's answer.
  util::Error InstallThroughInstaller(const std::string& script, const std::string& modules_json,
                                      std::string* id) {
    dir_.WriteFile("in/new/main.js", script);
    dir_.WriteFile("in/new/manifest.json",
                   R"({"manifest_version":"kuv-v1","name":"New","version":"1.0.0",)"
                   R"("scripts":["main.js"],"modules":)" +
                       modules_json + "}");
    util::Result<ExtensionInstallerState> created =
        engine_->ExtensionInstallerCreatePath(dir_.Join("in/new"), {});
    if (!created.ok()) return created.error();
    const auto ended = [&] {
      const util::Result<ExtensionInstallerState> state =
          engine_->ExtensionInstallerGetState(created->id);
      return state.ok() && !state->running;
    };
    if (!WaitUntil(ended, 30s)) return util::NewError("no metadata");
    util::Result<ExtensionInstallerMetadata> metadata =
        engine_->ExtensionInstallerGetMetadata(created->id);
    if (!metadata.ok()) return metadata.error();
    *id = metadata->data.extension_id;
    if (util::Error err = engine_->ExtensionInstallerStart(created->id)) return err;
    if (!WaitUntil(ended, 30s)) return util::NewError("not installed");
    util::Result<ExtensionInstallerMetadata> finished =
        engine_->ExtensionInstallerFinish(created->id, std::nullopt, std::nullopt);
    return finished.ok() ? util::Error() : finished.error();
  }

  // Whether the platform heard the extension's onDisable.
  static bool HeardDisable(testsupport::PlatformClient& platform, const std::string& id) {
    while (auto message = platform.WaitForJSON(2s)) {
      if (IsDisableNotice(*message, id)) return true;
    }
    return false;
  }

  // How many notices of the extension's onDisable the platform hears until it hears
  // nothing for a while.
  static size_t DisableNoticesUntilQuiet(testsupport::PlatformClient& platform,
                                         const std::string& id) {
    size_t count = 0;
    while (auto message = platform.WaitForJSON(1s)) {
      if (IsDisableNotice(*message, id)) ++count;
    }
    return count;
  }

 private:
  static bool IsDisableNotice(const util::JsonValue& message, const std::string& id) {
    const util::JsonValue* method = message.Find("method");
    const util::JsonValue* params = message.Find("params");
    if (method == nullptr || params == nullptr) return false;
    const util::Result<std::string> encoded = util::EncodeJSON(*params);
    return method->AsString() == "kuv.runtime.onDisable.dispatch" && encoded.ok() &&
           *encoded == "[\"" + id + "\"]";
  }
};

}  // namespace kuv::enginetest
