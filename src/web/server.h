// The local web server of the control process: the whole local HTTP API on the
// loopback address, with the request log, recovery, the status route and the
// documentation pages. Route families register on `Router()`; the engine adds its RPC
// route there too.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "http/line_batcher.h"
#include "http/router.h"
#include "http/server.h"
#include "util/error.h"
#include "web/config.h"
#include "web/services.h"
#include "web/system_routes.h"

namespace web {

// Knobs for tests and embedders; the defaults are what the process uses.
struct ServerOptions {
  // Where the address line goes; standard output when null.
  std::ostream* standard_output = nullptr;
  // The program `OpenBrowser` starts.
  std::string url_opener = "xdg-open";
  int io_threads = 2;
  // The desktop tool, home folder and tagline of the system routes.
  SystemRouteOptions system_routes{};
};

class Server {
 public:
  // Builds the server and every route; it has no failure of its own.
  static util::Result<std::shared_ptr<Server>> NewServer(Config config, Services services,
                                                         ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens, announces the address ("127.0.0.1:PORT\n" on standard output, the only
  // line the process writes there), optionally opens the documentation, and serves
  // until `Close`. A close is a normal end; anything else is returned.
  util::Error Run();
  // Stops listening and drops every HTTP connection at once; WebSocket connections
  // stay. May be called from a handler, and more than once.
  void Close();

  // The root route group "/".
  const http::RouteGroup& Router() const { return router_->root(); }
  // Every route registered so far (the API document lists the same ones).
  std::vector<http::RouteEntry> Routes() const { return router_->Routes(); }
  // The bound "127.0.0.1:PORT"; empty until `Run` has listened.
  std::string addr() const;
  // The bound port once the address line has been written; 0 before.
  uint16_t port() const { return port_.load(); }

  // Reports "control.web.server.error" with the error's message.
  void AnalyticsError(const util::Error& err) const;
  // Starts the URL opener with `url` and does not wait for it.
  util::Error OpenBrowser(const std::string& url) const;
  bool SwaggerExists() const;

  const Config& config() const { return config_; }
  const Services& services() const { return services_; }
  // Waits until the request log lines so far have reached the logger.
  void FlushRequestLog();

 private:
  Server(Config config, Services services, ServerOptions options);

  void Report(const char* event) const;

  const Config config_;
  const Services services_;
  const ServerOptions options_;
  std::shared_ptr<http::Router> router_;
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> closing_{false};
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  mutable std::mutex mu_;
  std::string addr_;
  // Request log lines on their way to the logger. The request-log layer holds it too:
  // a server torn down on another thread (after a handler let it go) still has
  // handlers that write to it until then.
  std::shared_ptr<http::LineBatcher> request_log_;
  // Last member: it is destroyed first, joining the handlers that use the rest.
  std::unique_ptr<http::Server> server_;
};

}  // namespace web
