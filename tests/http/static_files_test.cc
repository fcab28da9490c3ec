/*
 * Serves a temporary folder through a real server and checks the files, listings, redirects and
 * refusals a client gets back. The fixture mounts one directory and two single files, starts the
 * server on its own thread and stops it after each test. Files placed next to the mounted folder
 * show whether a crafted path can climb out of it.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "http/http_test_client.h"
#include "http/server.h"
#include "support/temp_dir.h"

namespace http {
namespace {

using testsupport::HttpTestClient;

class StaticFilesTest : public testing::Test {
 protected:
  // Only "tree" is mounted under "/docs". "secret.txt" and the outer "index.html" lie beside it,
  // so no path below "/docs" may reach them. The name with a space and angle brackets is there for
  // the escaping checks.
  StaticFilesTest() {
    docs_.WriteFile("tree/readme.txt", "hello");
    docs_.WriteFile("tree/api/document.yaml", "openapi: 3.0.3\n");
    docs_.WriteFile("tree/api/a <b>.json", "{}");
    docs_.WriteFile("tree/site/index.html", "<p>site</p>");
    docs_.WriteFile("secret.txt", "do not serve");
    docs_.WriteFile("index.html", "<h1>index</h1>");

    auto router = std::make_shared<Router>();
    StaticDirectory(router->root().Group("/docs"), "/", docs_.Join("tree"));
    StaticFile(router->root(), "/", docs_.Join("index.html"));
    // Names a file that does not exist. Registering it is accepted, and the absence shows only as
    // a 404 when it is requested.
    StaticFile(router->root(), "/gone", docs_.Join("missing.html"));
    server_ = std::make_unique<Server>(ServerOptions{}, router);
    EXPECT_TRUE(server_->Listen().ok());
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~StaticFilesTest() override {
    // Must precede the wait, because Serve returns only once the server is closed.
    server_->Close();
    served_.wait();
  }

  // Opens a new connection for each request. If no answer arrives, the failure is recorded and an
  // empty response is returned, so the caller's checks can go on without a null test.
  testsupport::ClientResponse Get(const std::string& target, const std::string& method = "GET") {
    HttpTestClient client(server_->port());
    auto response = client.Send(method, target);
    EXPECT_TRUE(response) << target;
    return response.value_or(testsupport::ClientResponse{});
  }

  // Declared first and therefore destroyed last, so the files exist for as long as the server
  // does.
  testsupport::TempDir docs_;
  std::unique_ptr<Server> server_;
  std::future<util::Error> served_;
};

TEST_F(StaticFilesTest, ServesFilesWithTheirTypes) {
  struct Case {
    std::string target;
    std::string body;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/docs/readme.txt", "hello", "text/plain; charset=utf-8"},
      {"/docs/api/document.yaml", "openapi: 3.0.3\n", "text/plain; charset=utf-8"},
      {"/docs/api/a%20%3Cb%3E.json", "{}", "application/json"},
      {"/docs/site/", "<p>site</p>", "text/html; charset=utf-8"},  // the folder's index
      {"/", "<h1>index</h1>", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto response = Get(c.target);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.Header("Content-Type"), c.type);
  }
  const auto head = Get("/docs/readme.txt", "HEAD");
  EXPECT_EQ(head.status, 200);
  // The size of "hello", announced although the body is left out.
  EXPECT_EQ(head.Header("Content-Length"), "5");
  EXPECT_EQ(head.body, "");
}

TEST_F(StaticFilesTest, ListsFoldersWithEscapedNames) {
  const auto root = Get("/docs/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(root.body.find("<a href=\"./api/\">api/</a>"), std::string::npos) << root.body;
  EXPECT_NE(root.body.find("<a href=\"./readme.txt\">readme.txt</a>"), std::string::npos);
  EXPECT_LT(root.body.find("api/"), root.body.find("readme.txt"));  // sorted

  const auto api = Get("/docs/api/");
  // The same name is escaped in two ways: percent-encoded inside the link and with HTML entities
  // in the visible text.
  EXPECT_NE(api.body.find("<a href=\"./a%20%3Cb%3E.json\">a &lt;b&gt;.json</a>"), std::string::npos)
      << api.body;
}

// The listing's links start with "./", which a browser resolves against the last slash. From
// "/docs/api" a link "./x" would lead to "/docs/x", and from "/docs/api/" it leads to
// "/docs/api/x". A file is sent the other way and loses its slash.
TEST_F(StaticFilesTest, RedirectsFoldersToTheirSlashedForm) {
  for (const auto& [target, location] : std::vector<std::pair<std::string, std::string>>{
           {"/docs", "/docs/"},
           {"/docs/api", "/docs/api/"},
           {"/docs/api?x=1", "/docs/api/?x=1"},
           {"/docs/readme.txt/", "/docs/readme.txt"},
       }) {
    const auto response = Get(target);
    EXPECT_EQ(response.status, 301) << target;
    EXPECT_EQ(response.Header("Location"), location) << target;
  }
}

TEST_F(StaticFilesTest, ARedirectTooLongForItsHeaderIs414) {
  // The query travels into the Location header, which holds at most 65,533 bytes.
  const auto response = Get("/docs?x=" + std::string(70'000, 'q'));
  EXPECT_EQ(response.status, 414);
  EXPECT_FALSE(response.HasHeader("Location"));
  // The server is still there.
  EXPECT_EQ(Get("/docs/readme.txt").status, 200);
}

TEST_F(StaticFilesTest, MissingNamesAre404WithAnEmptyBody) {
  for (const std::string target :
       {"/docs/nothing.txt", "/docs/api/nothing/", "/docs/readme.txt/x"}) {
    const auto response = Get(target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body, "") << target;
  }
  const auto gone = Get("/gone");
  EXPECT_EQ(gone.status, 404);
  // A single-file route answers with the router's usual text, unlike the directory, whose 404 has
  // no body.
  EXPECT_EQ(gone.body, "404 page not found");
}

TEST_F(StaticFilesTest, NoPathLeavesTheTree) {
  // Spells the climb in several ways: plain dots, encoded dots, encoded slashes, and a doubled
  // slash in front.
  for (const std::string target : {
           "/docs/../secret.txt",
           "/docs/%2e%2e/secret.txt",
           "/docs/%2E%2E%2Fsecret.txt",
           "/docs/..%2f..%2f..%2fetc%2fpasswd",
           "/docs/api/../../secret.txt",
           "/docs/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
           "/docs//../secret.txt",
       }) {
    const auto response = Get(target);
    EXPECT_NE(response.body, "do not serve") << target;
    EXPECT_EQ(response.body.find("root:"), std::string::npos) << target;
    EXPECT_NE(response.status, 200) << target;
  }
  // Climbing above the top lands on the top, never beside it.
  const auto clamped = Get("/docs/api/../../../readme.txt");
  EXPECT_EQ(clamped.status, 200);
  EXPECT_EQ(clamped.body, "hello");
}

TEST(ContentTypeForTest, KnowsTheDocumentationTypes) {
  EXPECT_EQ(ContentTypeFor("/x/swagger-ui-bundle.js"), "text/javascript; charset=utf-8");
  // The extension is compared without regard to case.
  EXPECT_EQ(ContentTypeFor("INDEX.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("favicon-32x32.png"), "image/png");
  EXPECT_EQ(ContentTypeFor("swagger-ui.css"), "text/css; charset=utf-8");
  // Without an extension the type falls back to plain bytes.
  EXPECT_EQ(ContentTypeFor("noextension"), "application/octet-stream");
}

}  // namespace
}  // namespace http
