#include "control/control.h"

#include <chrono>
#include <utility>

#include "control/data_folder.h"
#include "control/kuv_engine.h"
#include "kuv/records/library_manifest.h"
#include "util/path.h"

namespace control {

util::Result<std::shared_ptr<Control>> Control::NewControl(Config config, ControlOptions options) {
  std::shared_ptr<Control> control(new Control(std::move(config), std::move(options)));

  util::Result<std::shared_ptr<util::Logger>> logger =
      util::NewLogger(util::JoinPath(control->config_.directory_data, "logs"),
                      control->config_.development, control->options_.logger);
  if (!logger.ok()) {
    control->Close();
    return util::Wrap(logger.error(), "failed to create logger");
  }
  control->logger_ = std::move(*logger);
  if (util::Error err = control->Create()) {
    control->AnalyticsError(err);
    control->Close();
    return err;
  }
  control->Report("control.system.create");
  return control;
}

Control::Control(Config config, ControlOptions options)
    : config_(std::move(config)), options_(std::move(options)) {
  auto system = std::make_shared<sysutil::LaunchConfig>();
  system->data_directory = config_.directory_data;
  system->development = config_.development;
  system->store = options_.store;
  system->agent = options_.agent;
  system_ = std::move(system);
}

Control::~Control() {
  Close();
  // The server's handlers reach the members below: they end first.
  web_server_.reset();
}

util::Error Control::Create() {
  // Before anything else writes there, and long before the server listens.
  CleanDataFolder(config_.directory_data, *logger_);
  // Library and framework lines reach the log file as they are.
  previous_std_log_ = util::SetStdLogOutput(
      [logger = logger_](std::string_view line) { return logger->Write(line); });

  analytics_service_ = analytics::NewService(
      logger_, *system_, util::JoinPath(config_.directory_data, "analytics"), options_.analytics);
  // Asked once for the user and the session both. A silent agent holds the start for
  // `start_wait` at most: what it says later fills both in then.
  launch_lookups_ = std::make_unique<LaunchLookups>(*system_, logger_);
  const analytics::Properties launch =
      launch_lookups_->TakeAnswered(std::chrono::steady_clock::now() + system_->agent.start_wait);
  analytics_user_ = AnalyticsCreateUser(config_, *system_, options_.machine, launch,
                                        *analytics_service_, *logger_);
  analytics_session_ = AnalyticsCreateSession(config_, *system_, options_.machine, launch,
                                              *analytics_user_, *logger_);
  launch_lookups_->FillLate(
      [user = analytics_user_, session = analytics_session_](const analytics::Properties& late) {
        user->SetProperties(late);
        session->SetProperties(late);
      });

  const EngineFactory& new_engine = options_.new_engine ? options_.new_engine : NewKuvEngine;
  util::Result<std::shared_ptr<kuv::IEngine>> engine =
      new_engine(EngineParts{config_, system_, logger_, analytics_session_});
  if (!engine.ok()) return util::Wrap(engine.error(), "failed to create extension engine");
  kuv_engine_ = std::move(*engine);

  web::Config web_config;
  web_config.system = system_;
  web_config.development = config_.development;
  web_config.browse = config_.browse;
  web_config.address = config_.address;
  web_config.directory_swagger = config_.directory_swagger;
  web_config.directory_openapi = config_.directory_openapi;
  web_config.directory_index = config_.directory_index;
  web::Services services;
  services.logger = logger_;
  services.kuv = kuv_engine_;
  services.analytics = analytics_session_;
  // The control object owns the server and outlives its handlers.
  services.close = [this] { Close(); };
  util::Result<std::shared_ptr<web::Server>> server =
      web::Server::NewServer(std::move(web_config), std::move(services), options_.server);
  if (!server.ok()) return util::Wrap(server.error(), "failed to create web server");
  web_server_ = std::move(*server);

  if (util::Error err = kuv_engine_->Initialize(web_server_->Router())) {
    return util::Wrap(err, "failed to initialize extension engine");
  }
  return LoadExtensions();
}

util::Error Control::LoadExtensions() {
  util::Error err = kuv_engine_->Reload();
  if (!err) return {};
  util::Error wrapped = util::Wrap(err, "failed to load extensions");
  // The reload goes on past single modules and extensions and joins their failures;
  // only a library it could not read at all leaves nothing to run.
  util::Result<kuv::LibraryManifest> library = kuv::ReadLibraryManifest(config_.directory_data);
  if (!library.ok()) return wrapped;
  logger_->Err(wrapped);
  AnalyticsError(wrapped);
  return {};
}

util::Error Control::Run() {
  Report("control.system.start");
  if (util::Error err = web_server_->Run()) {
    util::Error wrapped = util::Wrap(err, "failed to run web server");
    AnalyticsError(wrapped);
    return wrapped;
  }
  Report("control.system.end");
  return {};
}

void Control::Close() {
  {
    std::unique_lock lock(close_mu_);
    if (close_state_ == CloseState::kClosed) return;
    if (close_state_ == CloseState::kClosing) {
      // A step of the teardown that calls back in must not wait for itself.
      if (closing_thread_ == std::this_thread::get_id()) return;
      close_done_.wait(lock, [this] { return close_state_ == CloseState::kClosed; });
      return;
    }
    close_state_ = CloseState::kClosing;
    closing_thread_ = std::this_thread::get_id();
  }
  Teardown();
  {
    const std::lock_guard lock(close_mu_);
    close_state_ = CloseState::kClosed;
  }
  close_done_.notify_all();
}

void Control::Teardown() {
  Report("control.system.close");
  // Answers of the agent that are still to come would fill in a session that is about
  // to end; their questions end here, before anything below goes.
  if (launch_lookups_) launch_lookups_->Close();
  if (web_server_) {
    web_server_->Close();
    // The request lines so far belong in the log before it closes.
    web_server_->FlushRequestLog();
  }
  if (kuv_engine_) kuv_engine_->Dispose();
  if (analytics_session_) analytics_session_->End();
  if (analytics_service_) analytics_service_->Close();
  if (logger_) {
    // Lines written after this point go to standard error, not to a closed log.
    if (previous_std_log_) util::SetStdLogOutput(std::move(*previous_std_log_));
    previous_std_log_.reset();
    logger_->Close();
  }
}

void Control::AnalyticsError(const util::Error& err) const {
  if (!err || !analytics_session_) return;
  analytics_session_->Event({"control.system.error", {{"error", util::JsonValue(err.Message())}}});
}

void Control::Report(const char* event) const {
  if (analytics_session_) analytics_session_->Event({event, {}});
}

}  // namespace control
