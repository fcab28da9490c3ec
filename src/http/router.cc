/*
 * Keeps one tree of path segments per method and turns a request into a chain of handlers to run.
 * Groups join prefixes and copy layers at registration, so a stored route carries its complete
 * chain and a lookup has nothing left to assemble. Resolve searches the tree, then tries the path
 * with its trailing slash toggled, and otherwise answers 404; Run hands the result to the context.
 * The table has its own lock, but the layer lists of groups have none, so changing them with Use
 * must not overlap with other uses of the same list.
 */
#include "http/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace http {
namespace {

// The path must not be empty, and the views point into it, so it has to outlive them. A trailing
// slash yields a last, empty segment: "/v1" gives "v1", while "/v1/" gives "v1" and "". That is
// what makes the two different routes; "/" alone gives one empty segment.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);  // the leading "/"
  for (;;) {
    const std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Leaves exactly one slash at the seam if the relative path has at most one in front: "/" and "v1"
// give "/v1", "/v1/" and "/x" give "/v1/x". An empty relative path keeps the base as it is,
// trailing slash included.
std::string JoinRoutePath(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string joined(base);
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  if (relative.front() != '/') joined.push_back('/');
  joined.append(relative);
  return joined;
}

void WriteNotFound(Context& ctx) { ctx.Write(404, "text/plain", "404 page not found"); }

}  // namespace

const std::vector<std::string>& AnyMethods() {
  static const std::vector<std::string> kMethods = {"GET",     "POST",   "PUT",     "PATCH", "HEAD",
                                                    "OPTIONS", "DELETE", "CONNECT", "TRACE"};
  return kMethods;
}

// Routes are only added, never replaced or removed, and tree nodes stay at their address. The
// Route pointer in a Match therefore remains valid after Find has released the lock; removing
// routes would break that.
class RouteTable {
 public:
  struct Route {
    std::shared_ptr<const HandlerChain> chain;
    std::string pattern;
    bool non_blocking = false;
  };

  struct Match {
    const Route* route = nullptr;
    Params params;
  };

  void Add(const std::string& method, const std::string& pattern, HandlerChain chain,
           bool non_blocking) {
    if (pattern.empty() || pattern.front() != '/') {
      throw std::logic_error("route path must begin with '/': " + pattern);
    }
    std::unique_lock lock(mu_);
    Node* node = &trees_[method];
    const std::vector<std::string_view> segments = SplitSegments(pattern);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::string_view segment = segments[i];
      if (!segment.empty() && segment.front() == '*') {
        if (i + 1 != segments.size()) {
          throw std::logic_error("catch-all must end the route path: " + pattern);
        }
        node = Child(&node->catch_all, &node->catch_all_name, segment.substr(1), pattern);
      } else if (!segment.empty() && segment.front() == ':') {
        node = Child(&node->param, &node->param_name, segment.substr(1), pattern);
      } else {
        std::unique_ptr<Node>& child = node->statics[std::string(segment)];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
    }
    if (node->route) throw std::logic_error("route registered twice: " + method + " " + pattern);
    // Counted here because the chain is moved away in the next statement.
    const std::size_t handlers = chain.size();
    node->route =
        Route{std::make_shared<const HandlerChain>(std::move(chain)), pattern, non_blocking};
    // The sink runs under the exclusive lock, so it must not call back into this router.
    if (debug_log_) {
      debug_log_(
          fmt::format("[HTTP-debug] {:<7} {:<40} --> {} handlers", method, pattern, handlers));
    }
  }

  std::optional<Match> Find(const std::string& method, std::string_view path) const {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::shared_lock lock(mu_);
    const auto tree = trees_.find(method);
    if (tree == trees_.end()) return std::nullopt;
    Match match;
    const std::vector<std::string_view> segments = SplitSegments(path);
    match.route = Walk(tree->second, segments, 0, &match.params);
    if (match.route == nullptr) return std::nullopt;
    return match;
  }

  std::vector<RouteEntry> List() const {
    std::vector<RouteEntry> routes;
    std::shared_lock lock(mu_);
    for (const auto& [method, tree] : trees_) Collect(method, tree, &routes);
    // The walk visits static children before parameters, whereas ":" sorts before letters, so the
    // collected order is not yet the order by pattern.
    std::sort(routes.begin(), routes.end());
    return routes;
  }

  void SetDebugLog(std::function<void(std::string_view)> sink) {
    std::unique_lock lock(mu_);
    debug_log_ = std::move(sink);
  }

 private:
  // One position in a path. The transparent comparator lets a string_view segment be looked up
  // without building a string.
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::unique_ptr<Node> catch_all;
    std::string catch_all_name;
    // Empty on a node that is only passed through: registering "/a/b" alone leaves "/a" without a
    // route.
    std::optional<Route> route;
  };

  // A position holds one parameter name and one catch-all name, shared by the patterns that pass
  // through it: after "/a/:id/x", "/a/:id/y" reuses the node, but "/a/:name/y" throws.
  static Node* Child(std::unique_ptr<Node>* slot, std::string* slot_name, std::string_view name,
                     const std::string& pattern) {
    if (name.empty()) throw std::logic_error("unnamed path value in route: " + pattern);
    if (*slot && *slot_name != name) {
      throw std::logic_error(
          fmt::format("path value :{} of {} conflicts with :{}", name, pattern, *slot_name));
    }
    if (!*slot) {
      *slot = std::make_unique<Node>();
      *slot_name = std::string(name);
    }
    return slot->get();
  }

  static void Collect(const std::string& method, const Node& node,
                      std::vector<RouteEntry>* routes) {
    if (node.route) routes->push_back({method, node.route->pattern});
    for (const auto& [segment, child] : node.statics) Collect(method, *child, routes);
    if (node.param) Collect(method, *node.param, routes);
    if (node.catch_all) Collect(method, *node.catch_all, routes);
  }

  // Depth first, static before parameter before catch-all, backing out of dead ends.
  static const Route* Walk(const Node& node, const std::vector<std::string_view>& segments,
                           std::size_t index, Params* params) {
    // With "/users/me" and "/users/:id/posts" registered, "/users/me/posts" first enters the
    // static "me", finds no "posts" below it, backs out and matches with id "me".
    if (index == segments.size()) return node.route ? &*node.route : nullptr;
    const std::string_view segment = segments[index];
    if (const auto child = node.statics.find(segment); child != node.statics.end()) {
      if (const Route* route = Walk(*child->second, segments, index + 1, params)) return route;
    }
    if (node.param) {
      params->emplace_back(node.param_name, std::string(segment));
      if (const Route* route = Walk(*node.param, segments, index + 1, params)) return route;
      // Undoes the value of the failed branch, so that params holds only those of the route
      // finally returned.
      params->pop_back();
    }
    if (node.catch_all && node.catch_all->route) {
      std::string rest;
      for (std::size_t i = index; i < segments.size(); ++i) {
        rest.push_back('/');
        rest.append(segments[i]);
      }
      params->emplace_back(node.catch_all_name, std::move(rest));
      return &*node.catch_all->route;
    }
    return nullptr;
  }

  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  mutable std::shared_mutex mu_;
  std::map<std::string, Node, std::less<>> trees_;
  std::function<void(std::string_view)> debug_log_;
};

RouteGroup::RouteGroup(std::shared_ptr<RouteTable> table, std::string base_path,
                       std::shared_ptr<HandlerChain> layers)
    : table_(std::move(table)), base_path_(std::move(base_path)), layers_(std::move(layers)) {}

// The layers are copied, so a later Use on either group does not reach the other. The non-blocking
// mark is not passed on: a sub-group starts without it.
RouteGroup RouteGroup::Group(std::string_view relative_path, HandlerChain layers) const {
  auto combined = std::make_shared<HandlerChain>(*layers_);
  for (Handler& layer : layers) combined->push_back(std::move(layer));
  return RouteGroup(table_, JoinRoutePath(base_path_, relative_path), std::move(combined));
}

// The copy shares the layer list with the original, so a Use on one also counts for routes
// registered later through the other.
RouteGroup RouteGroup::NonBlocking() const {
  RouteGroup group = *this;
  group.non_blocking_ = true;
  return group;
}

void RouteGroup::Use(Handler layer) { layers_->push_back(std::move(layer)); }

void RouteGroup::Handle(std::string_view method, std::string_view relative_path,
                        Handler handler) const {
  // A snapshot: layers added by a later Use do not change routes that already exist.
  HandlerChain chain = *layers_;
  chain.push_back(std::move(handler));
  table_->Add(std::string(method), JoinRoutePath(base_path_, relative_path), std::move(chain),
              non_blocking_);
}

void RouteGroup::Any(std::string_view relative_path, const Handler& handler) const {
  // Makes a separate entry for each method, so a pattern that already has a route for one of them
  // throws.
  for (const std::string& method : AnyMethods()) Handle(method, relative_path, handler);
}

Router::Router()
    : table_(std::make_shared<RouteTable>()),
      root_(table_, "/", std::make_shared<HandlerChain>()) {}

void Router::SetDebugLog(std::function<void(std::string_view)> sink) {
  table_->SetDebugLog(std::move(sink));
}

std::vector<RouteEntry> Router::Routes() const { return table_->List(); }

Resolution Router::Resolve(const Request& request) const {
  if (std::optional<RouteTable::Match> match = table_->Find(request.method, request.path)) {
    return {match->route->chain, std::move(match->params), match->route->pattern,
            match->route->non_blocking};
  }

  // The chain for answers of the router itself: the root layers, then the answer.
  auto chain = std::make_shared<HandlerChain>(root_.layers());
  const std::string& path = request.path;
  std::optional<std::string> redirect;
  // "/" is left out, as it has no form without its slash.
  if (path.size() > 1) {
    const bool has_slash = path.back() == '/';
    const std::string other = has_slash ? path.substr(0, path.size() - 1) : path + "/";
    if (table_->Find(request.method, other)) {
      // Keep the client's own escapes where the raw path allows it.
      std::string location = request.raw_path;
      if (has_slash && !location.empty() && location.back() == '/') {
        location.pop_back();
      } else if (!has_slash) {
        location.push_back('/');
      } else if (location.size() >= 3 && location.ends_with("%2F")) {
        // The decoded path ended in a slash that the client sent as an escape: "/a%2F" loses three
        // characters and becomes "/a".
        location.resize(location.size() - 3);
      } else if (location.size() >= 3 && location.ends_with("%2f")) {
        location.resize(location.size() - 3);
      } else {
        // The raw path does not end in a form that can be trimmed, so the decoded path without its
        // slash is used.
        location = other;
      }
      // "//host" would send the client to another site.
      while (location.size() > 1 && location[0] == '/' && location[1] == '/') location.erase(0, 1);
      if (!request.raw_query.empty()) location += "?" + request.raw_query;
      redirect = std::move(location);
    }
  }
  if (redirect) {
    // A 307 makes the client repeat the same method and body, whereas after a 301 many clients
    // turn a POST into a GET.
    const int status = request.method == "GET" ? 301 : 307;
    chain->push_back(
        [status, location = std::move(*redirect)](Context& c) { c.Redirect(status, location); });
  } else {
    chain->push_back(WriteNotFound);
  }
  return {std::move(chain), {}, "", false};
}

Resolution Router::Refusal(int status, std::string content_type, std::string body) const {
  auto chain = std::make_shared<HandlerChain>(root_.layers());
  chain->push_back(
      [status, content_type = std::move(content_type), body = std::move(body)](Context& ctx) {
        // The root layers run before this handler, so anything they put in the response is cleared
        // before the refusal is written.
        ctx.ResetResponse();
        ctx.Write(status, content_type, body);
      });
  return {std::move(chain), {}, "", false};
}

// Takes the resolution by value and moves it into the context, which must have its chain before
// Next starts it.
void Router::Run(Context& ctx, Resolution resolution) {
  ctx.Route(std::move(resolution.chain), std::move(resolution.params),
            std::move(resolution.pattern));
  ctx.Next();
}

}  // namespace http
