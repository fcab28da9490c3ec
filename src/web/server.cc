/*
 * Assembles the local web server and runs it from listening to shutdown. The constructor sets up
 * logging, the layers and the routes; `Run` then listens, announces the bound address, publishes
 * the port and blocks in `Serve` until `Close`. Other threads may call `Close` and the getters
 * meanwhile, so `addr_` is guarded by `mu_`, while `port_` and `closing_` are atomic. Stages and
 * failures are sent as analytics events when there is a session.
 */
#include "web/server.h"

#include <iostream>
#include <utility>

#include "http/layers.h"
#include "util/std_log.h"
#include "web/account_routes.h"
#include "web/analytics_routes.h"
#include "web/browser.h"
#include "web/documentation.h"
#include "web/extension_installer_routes.h"
#include "web/extension_routes.h"
#include "web/launch_routes.h"
#include "web/module_installer_routes.h"
#include "web/module_routes.h"
#include "web/status.h"
#include "web/system_routes.h"

namespace web {

namespace {

// The header read limit; nothing else of a request is timed.
constexpr std::chrono::seconds kHeaderTimeout{10};

// Request and debug lines: the logger reports its own write failures on standard
// error, and a request must not fail over its log line.
void WriteLine(util::Logger& logger, std::string_view line) {
  // The cast marks the dropped result as deliberate.
  static_cast<void>(logger.Write(line));
}

// The analytics service behind the control's session; null without a session.
std::shared_ptr<analytics::IAnalytics> AnalyticsServiceOf(
    const std::shared_ptr<analytics::IAnalyticsSession>& session) {
  if (!session) return nullptr;
  std::shared_ptr<analytics::IAnalyticsUser> user = session->GetUser();
  // A session may have no user, so this link is checked as well as the session.
  return user ? user->GetAnalytics() : nullptr;
}

}  // namespace

util::Result<std::shared_ptr<Server>> Server::NewServer(Config config, Services services,
                                                        ServerOptions options) {
  // The constructor is private, which puts it out of reach of `std::make_shared`.
  std::shared_ptr<Server> server(
      new Server(std::move(config), std::move(services), std::move(options)));
  server->Report("control.web.server.create");
  return server;
}

// The parameters are moved into the members, so the body must read `config_`, `services_` and
// `options_`, never the parameters.
Server::Server(Config config, Services services, ServerOptions options)
    : config_(std::move(config)),
      services_(std::move(services)),
      options_(std::move(options)),
      router_(std::make_shared<http::Router>()) {
  // The callbacks below capture this copy by value and so keep the logger alive for as long as
  // they exist.
  std::shared_ptr<util::Logger> logger = services_.logger;
  if (config_.development && logger) {
    WriteLine(*logger,
              "[HTTP-debug] [WARNING] Running in debug mode: every route is listed as it is "
              "registered. Leave development mode in production.\n");
    // Set before the first route is registered, so that the listing misses none.
    router_->SetDebugLog(
        [logger](std::string_view line) { WriteLine(*logger, std::string(line) + "\n"); });
  }
  http::RouteGroup& root = router_->root();
  if (logger) {
    request_log_ = std::make_shared<http::LineBatcher>(
        [logger](std::string_view lines) { WriteLine(*logger, lines); });
    root.Use(http::RequestLogLayer(
        [batcher = request_log_](std::string_view line) { batcher->Write(line); }));
  }
  root.Use(http::RecoveryLayer());

  http::ServerOptions http_options;
  http_options.address = config_.address;
  http_options.header_timeout = kHeaderTimeout;
  http_options.io_threads = options_.io_threads;
  if (logger) {
    http_options.error_log = [logger](std::string_view message) { logger->Error(message); };
  }
  // Nothing listens yet: `Run` does that. The router is shared, so the routes added below still
  // reach this server before its first request.
  server_ = std::make_unique<http::Server>(http_options, router_);

  RegisterStatusRoutes(root);
  // System and launch routes.
  RegisterSystem(root, services_.analytics, services_.close, options_.system_routes);
  RegisterLaunch(root, config_.system, services_.analytics);
  // The engine-backed families: extensions, extension installers, modules, module
  // installers. Without an engine (tests of the server alone) they are left out.
  if (services_.kuv) {
    // One engine object backs all four families; each registration takes it as the interface it
    // needs.
    RegisterExtension(root, services_.kuv, services_.analytics);
    RegisterExtensionInstaller(root, services_.kuv, services_.analytics);
    RegisterModule(root, services_.kuv, services_.analytics);
    RegisterModuleInstaller(root, services_.kuv, services_.analytics);
  }
  // Analytics and account routes.
  RegisterAnalytics(root, AnalyticsServiceOf(services_.analytics));
  RegisterAccount(root, config_.system, services_.analytics);
  // The port is unknown until `Run` has listened, so the pages get a callback, which yields 0
  // before then. It captures `this` and must not be called once the server is gone.
  RegisterDocumentationRoutes(root, config_, [this] { return port_.load(); });
}

Server::~Server() {
  // Handlers still running write to the request log: they end with the HTTP server.
  server_.reset();
  // Releases only this object's share; the batcher lives on while the request-log layer still
  // holds it.
  request_log_.reset();
}

void Server::FlushRequestLog() {
  // There is no batcher when the server was built without a logger.
  if (request_log_) request_log_->Flush();
}

util::Error Server::Run() {
  Report("control.web.server.start");
  // Listening is a step apart from `Serve`, so the address can be announced before the call that
  // blocks.
  if (util::Error err = server_->Listen()) {
    util::Error wrapped = util::Wrap(err, "failed to create tcp listener");
    AnalyticsError(wrapped);
    return wrapped;
  }
  // Read back from the server, not from the configuration: with port 0 the system picks the real
  // port only when binding.
  const std::string bound = server_->bound_address();
  {
    // The lock covers just the assignment and is not held during the output below.
    std::lock_guard lock(mu_);
    addr_ = bound;
  }
  util::StdLogPrintf("Starting web server on {}", bound);
  std::ostream& out = options_.standard_output ? *options_.standard_output : std::cout;
  // Flushed at once: on a pipe the line could otherwise sit in the buffer while `Serve` blocks,
  // and its reader would wait.
  out << bound << '\n' << std::flush;
  // Published after the announcement: whoever sees the port also sees the line.
  port_ = server_->port();

  // Opens the browser only in development mode, with the documentation present and browsing
  // enabled. It needs the port published just above.
  if (config_.development && SwaggerExists() && config_.browse) {
    if (util::Error err = OpenBrowser("http://127.0.0.1:" + std::to_string(port_.load()))) {
      AnalyticsError(err);
      // A browser that fails to start does not end the run; the server goes on to `Serve`.
      if (services_.logger) services_.logger->Err(err);
    }
  }

  if (util::Error err = server_->Serve()) {
    util::Error wrapped = util::Wrap(err, "server ended");
    AnalyticsError(wrapped);
    return wrapped;
  }
  // Reached only after a normal end; a failed listen or serve reports an error event instead.
  Report("control.web.server.end");
  return {};
}

void Server::Close() {
  // `exchange` lets exactly one caller through, even when several close at the same moment, so the
  // event is sent once.
  if (closing_.exchange(true)) return;
  Report("control.web.server.close");
  server_->Close();
}

std::string Server::addr() const {
  // The string is copied under the lock, as `Run` may be assigning it on another thread.
  std::lock_guard lock(mu_);
  return addr_;
}

void Server::AnalyticsError(const util::Error& err) const {
  if (!err || !services_.analytics) return;
  services_.analytics->Event(
      {"control.web.server.error", {{"error", util::JsonValue(err.Message())}}});
}

util::Error Server::OpenBrowser(const std::string& url) const {
  // An error here means the opener could not be started; what the started program does later is
  // not seen.
  if (util::Error err = StartURLOpener(options_.url_opener, url)) {
    util::Error wrapped = util::Wrap(err, "failed to open browser");
    AnalyticsError(wrapped);
    return wrapped;
  }
  return {};
}

// The qualification matters: inside the class, the bare name would find this member instead of the
// free function.
bool Server::SwaggerExists() const { return web::SwaggerExists(config_); }

void Server::Report(const char* event) const {
  if (services_.analytics) services_.analytics->Event({event, {}});
}

}  // namespace web
