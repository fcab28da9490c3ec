// Routes by method and path: static segments, named parameters (":id", which may match
// an empty segment) and catch-alls ("*filepath", the rest of the path with its leading
// slash). Static segments win over parameters, and parameters over catch-alls. A path
// that misses only by a trailing slash is redirected (301 for GET, 307 otherwise, the
// query kept); anything else unknown, wrong method included, is 404 "404 page not found".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace http {

// Every method a route registered with `Any` answers.
const std::vector<std::string>& AnyMethods();

class RouteTable;

// A path prefix with its own layers. Groups are cheap handles: copies share the table
// of routes, and a sub-group starts with a copy of its parent's layers.
class RouteGroup {
 public:
  // A sub-group below this one, with `layers` after this group's.
  RouteGroup Group(std::string_view relative_path, HandlerChain layers = {}) const;
  // Adds a layer for the routes registered on this group from now on.
  void Use(Handler layer);

  // The same group, but the routes registered through it are marked as never blocking
  // (no engine, script, network or long disk work, in the handler or the layers): the
  // server runs them on its I/O threads and saves the trip to a worker.
  RouteGroup NonBlocking() const;

  // Registers `handler`, behind the group's layers. A route registered twice, or a
  // malformed pattern, is a programming error and throws std::logic_error.
  void Handle(std::string_view method, std::string_view relative_path, Handler handler) const;
  void Any(std::string_view relative_path, const Handler& handler) const;
  void GET(std::string_view path, Handler handler) const {
    Handle("GET", path, std::move(handler));
  }
  void HEAD(std::string_view path, Handler handler) const {
    Handle("HEAD", path, std::move(handler));
  }
  void POST(std::string_view path, Handler handler) const {
    Handle("POST", path, std::move(handler));
  }
  void PUT(std::string_view path, Handler handler) const {
    Handle("PUT", path, std::move(handler));
  }
  void PATCH(std::string_view path, Handler handler) const {
    Handle("PATCH", path, std::move(handler));
  }
  void DELETE(std::string_view path, Handler handler) const {
    Handle("DELETE", path, std::move(handler));
  }

  const std::string& base_path() const { return base_path_; }
  const HandlerChain& layers() const { return *layers_; }

 private:
  friend class Router;
  RouteGroup(std::shared_ptr<RouteTable> table, std::string base_path,
             std::shared_ptr<HandlerChain> layers);

  std::shared_ptr<RouteTable> table_;
  std::string base_path_;
  std::shared_ptr<HandlerChain> layers_;
  bool non_blocking_ = false;
};

// What the router decided for one request: the chain to run and how.
struct Resolution {
  std::shared_ptr<const HandlerChain> chain;
  Params params;
  std::string pattern;  // empty for the router's own answers
  bool non_blocking = false;
};

// One registered route: a method and its pattern ("/v1/extension/:id/state").
struct RouteEntry {
  std::string method;
  std::string pattern;

  friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
  friend auto operator<=>(const RouteEntry&, const RouteEntry&) = default;
};

class Router {
 public:
  Router();

  // The group "/". Its layers also wrap the answers to unknown paths and redirects.
  RouteGroup& root() { return root_; }
  // Where a line for every route registered from now on goes (development mode).
  void SetDebugLog(std::function<void(std::string_view)> sink);

  // Every route registered so far, sorted by method, then pattern.
  std::vector<RouteEntry> Routes() const;

  // Finds the chain for a request: its route's, or the router's own redirect or 404.
  Resolution Resolve(const Request& request) const;
  // A fixed answer behind the root layers, for requests the server refuses before
  // routing (so that they are logged like any other).
  Resolution Refusal(int status, std::string content_type, std::string body) const;
  // Runs a resolved chain on `ctx`.
  static void Run(Context& ctx, Resolution resolution);
  // Both at once.
  void Serve(Context& ctx) const { Run(ctx, Resolve(ctx.request())); }

 private:
  std::shared_ptr<RouteTable> table_;
  RouteGroup root_;
};

}  // namespace http
