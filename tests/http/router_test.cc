/*
 * Drives a router without any network: each request is a hand-built Context passed straight to
 * Serve, and the status, body and headers left in it are checked. The fixture's routes overlap, so
 * its tests show which pattern wins and what happens when none does. The remaining tests build
 * routers of their own to check layer order, rejected registrations, route lookup without serving,
 * and the debug log.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/context.h"

namespace http {
namespace {

// Splits the target at the first question mark. For "/v1/extension/a%20b/state?x=1" the raw path
// keeps "%20", the path holds "a b" and the raw query is "x=1". Without a question mark substr
// takes the whole target and the query stays unset. The target's escapes must be valid, because
// the decoded result is dereferenced without a check.
Context MakeContext(const std::string& method, const std::string& target) {
  Request request;
  request.method = method;
  request.target = target;
  const std::size_t question = target.find('?');
  request.raw_path = target.substr(0, question);
  request.path = *PercentDecode(request.raw_path, false);
  if (question != std::string::npos) request.raw_query = target.substr(question + 1);
  return Context(std::move(request));
}

// Answers with the route pattern and every path value, so one check covers both.
Handler Echo(const std::string& name) {
  // Captures the name by value, because the handler is kept in the router long after Echo has
  // returned.
  return [name](Context& ctx) {
    std::string text = name;
    for (const auto& [key, value] : ctx.params()) text += " " + key + "=[" + value + "]";
    ctx.Write(200, "text/plain", text);
  };
}

class RouterTest : public testing::Test {
 protected:
  // The static "list" and the parameter ":id" compete for the same segment, and "reload" is there
  // for PUT only, so matching has to weigh static against parameter and keep methods apart.
  RouterTest() {
    RouteGroup& root = router_.root();
    root.GET("/v1/extension/list", Echo("list"));
    root.GET("/v1/extension/:id", Echo("get"));
    root.GET("/v1/extension/:id/state", Echo("state"));
    root.PUT("/v1/extension/reload", Echo("reload"));
    root.GET("/files/*filepath", Echo("files"));
    root.Any("/v1/status/ping", Echo("ping"));
    root.GET("/", Echo("index"));
  }

  struct Answer {
    int status;
    std::string body;
    std::string location;
    std::string content_type;
  };

  // Copies everything out of the local Context before it goes away. A missing header becomes an
  // empty string, which lets a table row expect no Location by naming "".
  Answer Serve(const std::string& method, const std::string& target) {
    Context ctx = MakeContext(method, target);
    router_.Serve(ctx);
    return {ctx.status(), ctx.body(),
            std::string(ctx.response_headers().Get("Location").value_or("")),
            std::string(ctx.response_headers().Get("Content-Type").value_or(""))};
  }

  // Built anew for each test, so routes registered in one test cannot leak into another.
  Router router_;
};

TEST_F(RouterTest, MatchesRoutesAndPathValues) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/extension/list", "list"},  // static wins over :id
      {"GET", "/v1/extension/abc", "get id=[abc]"},
      {"GET", "/v1/extension/abc/state", "state id=[abc]"},
      {"GET", "/v1/extension//state", "state id=[]"},          // an empty value still matches
      {"GET", "/v1/extension/list/state", "state id=[list]"},  // backs out of the static
      {"GET", "/v1/extension/a%20b/state?x=1", "state id=[a b]"},
      {"GET", "/files/", "files filepath=[/]"},
      {"GET", "/files/a/b.txt", "files filepath=[/a/b.txt]"},
      {"GET", "/", "index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Answer answer = Serve(c.method, c.target);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(RouterTest, AnyCoversEveryMethod) {
  for (const std::string& method : AnyMethods()) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Serve(method, "/v1/status/ping").body, "ping");
  }
  // Pins the count, since the loop above would also pass on a shorter list.
  EXPECT_EQ(AnyMethods().size(), 9u);
}

TEST_F(RouterTest, RoutesListsEveryRegisteredRouteOnce) {
  std::vector<RouteEntry> expected = {
      {"GET", "/"},
      {"GET", "/files/*filepath"},
      {"GET", "/v1/extension/:id"},
      {"GET", "/v1/extension/:id/state"},
      {"GET", "/v1/extension/list"},
      {"PUT", "/v1/extension/reload"},
  };
  // One Any registration counts as a route per method, so the nine methods join the six entries
  // above for fifteen in total.
  for (const std::string& method : AnyMethods()) expected.push_back({method, "/v1/status/ping"});
  // The comparison below is sensitive to order, so Routes has to return its entries sorted as
  // RouteEntry compares them.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(router_.Routes(), expected);
}

TEST_F(RouterTest, UnknownPathsAndMethodsAre404Text) {
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/nothing"},
           {"POST", "/v1/extension/list"},  // known path, method not registered: no 405
           {"DELETE", "/"},
           {"GET", "/v1/extension/a/b/c"},
           {"GET", "*"},
       }) {
    SCOPED_TRACE(method + " " + target);
    const Answer answer = Serve(method, target);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "404 page not found");
    EXPECT_EQ(answer.content_type, "text/plain");
  }
}

TEST_F(RouterTest, TrailingSlashRedirects) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string location;
  };
  // GET is redirected with 301 and the other methods here with 307, which obliges a client to
  // repeat the same method and body. The query is carried over unchanged. The redirect works both
  // ways: "/files" gains a slash because its catch-all pattern begins after one.
  const std::vector<Case> cases = {
      {"GET", "/v1/extension/list/", 301, "/v1/extension/list"},
      {"GET", "/v1/extension/list/?limit=2&offset=1", 301, "/v1/extension/list?limit=2&offset=1"},
      {"PUT", "/v1/extension/reload/", 307, "/v1/extension/reload"},
      {"GET", "/files", 301, "/files/"},
      {"GET", "/v1/status/ping/", 301, "/v1/status/ping"},
      {"POST", "/v1/status/ping/", 307, "/v1/status/ping"},
      // A doubled slash names another path, not this one.
      {"GET", "//v1/extension/list/", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Answer answer = Serve(c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.location, c.location);
  }
}

TEST(RouterLayersTest, GroupsRunTheirLayersInOrderAroundTheHandler) {
  Router router;
  // The layers hold a reference to this vector, so one trace collects the steps of both requests
  // and has to be cleared between them.
  std::vector<std::string> trace;
  auto layer = [&trace](std::string name) {
    return [&trace, name](Context& ctx) {
      trace.push_back(name + ">");
      // Runs the rest of the chain before returning. What follows is therefore recorded on the way
      // out, in reverse order of the layers.
      ctx.Next();
      trace.push_back("<" + name);
    };
  };
  router.root().Use(layer("root"));
  RouteGroup api = router.root().Group("/api", {layer("api")});
  api.GET("/x", [&trace](Context& ctx) {
    trace.push_back("handler");
    ctx.Write(200, "text/plain", "x");
  });
  // A layer added to the root later reaches neither the group nor its routes.
  router.root().Use(layer("late"));

  Context ctx = MakeContext("GET", "/api/x");
  router.Serve(ctx);
  EXPECT_EQ(trace, (std::vector<std::string>{"root>", "api>", "handler", "<api", "<root"}));

  // Root layers also wrap the router's own 404.
  trace.clear();
  Context missing = MakeContext("GET", "/api/y");
  router.Serve(missing);
  EXPECT_EQ(missing.status(), 404);
  // The path lies under "/api", yet no "api" step is recorded: an unmatched path gets the root's
  // layers alone, and here that includes the one added late.
  EXPECT_EQ(trace, (std::vector<std::string>{"root>", "late>", "<late", "<root"}));
}

TEST(RouterLayersTest, AbortStopsTheChainAndALayerCanRewriteTheAnswer) {
  Router router;
  // Answers by itself and aborts, so the handler behind it must not run and the 401 must stand.
  RouteGroup guarded = router.root().Group("/guarded", {[](Context& ctx) {
                                             ctx.Write(401, "text/plain", "no");
                                             ctx.Abort();
                                           }});
  bool reached = false;
  guarded.GET("/x", [&reached](Context&) { reached = true; });
  RouteGroup rewritten = router.root().Group("/upper", {[](Context& ctx) {
                                               ctx.Next();
                                               // The handler has already written its answer when
                                               // Next returns, and body() gives access to the
                                               // stored text, so the change happens in place:
                                               // "quiet" becomes "QUIET".
                                               for (char& c : ctx.body())
                                                 c = static_cast<char>(std::toupper(c));
                                             }});
  rewritten.GET("/x", [](Context& ctx) { ctx.Write(200, "text/plain", "quiet"); });

  Context a = MakeContext("GET", "/guarded/x");
  router.Serve(a);
  EXPECT_FALSE(reached);
  EXPECT_EQ(a.status(), 401);

  Context b = MakeContext("GET", "/upper/x");
  router.Serve(b);
  EXPECT_EQ(b.body(), "QUIET");
}

TEST(RouterSetupTest, RejectsDuplicateAndMalformedRoutes) {
  Router router;
  router.root().GET("/a/:id", [](Context&) {});
  EXPECT_THROW(router.root().GET("/a/:id", [](Context&) {}), std::logic_error);
  // Not a duplicate pattern, but it names the parameter in the second segment "other" where "id"
  // is already registered for the same method.
  EXPECT_THROW(router.root().GET("/a/:other/x", [](Context&) {}), std::logic_error);
  // A catch-all takes the rest of the path, so nothing may follow it.
  EXPECT_THROW(router.root().GET("/b/*rest/x", [](Context&) {}), std::logic_error);
  // A parameter needs a name after its colon.
  EXPECT_THROW(router.root().GET("/c/:", [](Context&) {}), std::logic_error);
  // Conflicts are judged per method, so the pattern already taken by GET is still free for POST.
  EXPECT_NO_THROW(router.root().POST("/a/:id", [](Context&) {}));
}

TEST(RouterSetupTest, ResolveTellsWhichRoutesNeverBlock) {
  Router router;
  // The mark belongs to what NonBlocking returns, not to the root itself: "/slow", registered on
  // the root afterwards, does not carry it.
  router.root().NonBlocking().GET("/fast", [](Context&) {});
  router.root().GET("/slow", [](Context&) {});
  // Looks a route up without running its handler. Only the request part of the Context is needed.
  auto resolve = [&router](const std::string& target) {
    return router.Resolve(MakeContext("GET", target).request());
  };
  EXPECT_TRUE(resolve("/fast").non_blocking);
  EXPECT_EQ(resolve("/fast").pattern, "/fast");
  EXPECT_FALSE(resolve("/slow").non_blocking);
  // The router's own answers run where any handler may.
  EXPECT_FALSE(resolve("/fast/").non_blocking);
  EXPECT_FALSE(resolve("/missing").non_blocking);
}

TEST(RouterSetupTest, DebugLogNamesEveryRoute) {
  Router router;
  std::vector<std::string> lines;
  // Has to be set before the route is added, because the line is written at registration; no
  // request is served in this test.
  router.SetDebugLog([&lines](std::string_view line) { lines.emplace_back(line); });
  router.root().Group("/v1").GET("/status/ping", [](Context&) {});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("GET"), std::string::npos);
  // The logged path is the full one, with the group's prefix joined to the route's own part.
  EXPECT_NE(lines[0].find("/v1/status/ping"), std::string::npos);
}

}  // namespace
}  // namespace http
