// The control object: owns the logger, the analytics service with the process's user
// and session, the extension engine and the local web server for the life of the
// process. It makes them in a fixed order, starts the engine on the server's routes,
// and tears them down again once, in a fixed order, in `Close`.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "analytics/analytics.h"
#include "analytics/service.h"
#include "control/analytics_identity.h"
#include "control/config.h"
#include "control/launch_lookups.h"
#include "kuv/api/engine.h"
#include "sysutil/launch_config.h"
#include "util/error.h"
#include "util/logger.h"
#include "util/std_log.h"
#include "web/server.h"

namespace control {

// What the engine is made from.
struct EngineParts {
  const Config& config;
  std::shared_ptr<const sysutil::LaunchConfig> system;
  std::shared_ptr<util::Logger> logger;
  std::shared_ptr<analytics::IAnalyticsSession> analytics;
};
using EngineFactory =
    std::function<util::Result<std::shared_ptr<kuv::IEngine>>(const EngineParts& parts)>;

// Knobs for tests and embedders; the defaults are what the process uses.
struct ControlOptions {
  // The extension engine; NewKuvEngine when empty.
  EngineFactory new_engine;
  // Where the store and the local agent are found.
  sysutil::StoreSettings store;
  sysutil::AgentSettings agent;
  analytics::ServiceOptions analytics;
  web::ServerOptions server;
  util::LoggerOptions logger;
  MachineSources machine;
};

class Control {
 public:
  // Makes everything in order; on a failure closes what was made and returns
  // "failed to create logger: ...", "failed to create extension engine: ...",
  // "failed to create web server: ...", "failed to initialize extension engine: ..." or
  // "failed to load extensions: ...".
  static util::Result<std::shared_ptr<Control>> NewControl(Config config,
                                                           ControlOptions options = {});
  // Close().
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Serves until the web server stops; a stop by Close is a normal end. Otherwise
  // "failed to run web server: ...".
  util::Error Run();
  // Tears everything down once. A caller that arrives during the teardown waits for its
  // end; a later one returns at once. Safe from any thread, the server's handlers too.
  void Close();

  const std::shared_ptr<util::Logger>& Logger() const { return logger_; }
  // Reports "control.system.error" with the error's message.
  void AnalyticsError(const util::Error& err) const;

  const Config& config() const { return config_; }
  // The launch configuration shared by every part.
  const sysutil::LaunchConfig& system() const { return *system_; }
  const std::shared_ptr<analytics::IAnalyticsUser>& analytics_user() const {
    return analytics_user_;
  }
  const std::shared_ptr<analytics::IAnalyticsSession>& analytics_session() const {
    return analytics_session_;
  }
  const std::shared_ptr<web::Server>& web_server() const { return web_server_; }

 private:
  Control(Config config, ControlOptions options);

  // The steps of NewControl after the logger; the error is already wrapped.
  util::Error Create();
  // The start-up reload: single extensions and modules that fail are logged and
  // reported, and start-up goes on; a library that cannot be read is a failure.
  util::Error LoadExtensions();
  void Teardown();
  void Report(const char* event) const;

  const Config config_;
  ControlOptions options_;
  std::shared_ptr<sysutil::LaunchConfig> system_;

  std::shared_ptr<util::Logger> logger_;
  // The standard text log's destination before it was pointed at `logger_`.
  std::optional<util::StdLogOutput> previous_std_log_;
  std::shared_ptr<analytics::IAnalytics> analytics_service_;
  // The launch properties' questions to the local agent, until Close ends them.
  std::unique_ptr<LaunchLookups> launch_lookups_;
  std::shared_ptr<analytics::IAnalyticsUser> analytics_user_;
  std::shared_ptr<analytics::IAnalyticsSession> analytics_session_;
  std::shared_ptr<kuv::IEngine> kuv_engine_;
  std::shared_ptr<web::Server> web_server_;

  enum class CloseState { kOpen, kClosing, kClosed };
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex close_mu_;
  std::condition_variable close_done_;
  CloseState close_state_ = CloseState::kOpen;
  std::thread::id closing_thread_;
};

}  // namespace control
