// The documentation pages as the build ships them (static/, with the Swagger UI files
// that scripts/deps.sh puts there), served by the real server: what a browser gets.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "web/running_server.h"

namespace web {
namespace {

// The macro must be a string literal, because it is joined to "/static" at compile time.
const std::string kStatic = KUV_SOURCE_DIR "/static";

class DocumentationPagesTest : public testing::Test {
 protected:
  // Each test gets a fresh server over the source tree's own static folder. The services stay
  // empty, so these pages have to be served without an engine, a logger or analytics.
  DocumentationPagesTest() {
    Config config;
    config.system = std::make_shared<sysutil::LaunchConfig>();
    config.directory_swagger = kStatic + "/swagger";
    config.directory_openapi = kStatic + "/openapi";
    config.directory_index = kStatic + "/index.html";
    server_ = std::make_unique<RunningServer>(config, Services{});
  }

  std::unique_ptr<RunningServer> server_;
};

TEST_F(DocumentationPagesTest, TheIndexPageNamesAnIconThatIsServed) {
  const testsupport::ClientResponse index = server_->Send("GET", "/");
  ASSERT_EQ(index.status, 200);
  // Without an icon of its own the browser asks for "/favicon.ico", which is not served.
  const std::string link = "rel=\"icon\"";
  const std::size_t at = index.body.find(link);
  ASSERT_NE(at, std::string::npos);
  // The search for the address starts at the rel attribute, so the link tag must name rel before
  // href; otherwise a later tag's href would be taken.
  const std::size_t href = index.body.find("href=\"", at);
  ASSERT_NE(href, std::string::npos);
  // Skips the six characters of `href="`, so that `href="a.png"` yields `a.png`. The request below
  // puts a slash in front, so the page is expected to use a relative address.
  const std::size_t start = href + 6;
  const std::string icon = index.body.substr(start, index.body.find('"', start) - start);
  const testsupport::ClientResponse image = server_->Send("GET", "/" + icon);
  EXPECT_EQ(image.status, 200) << icon;
  EXPECT_EQ(image.Header("Content-Type"), "image/png");
}

TEST_F(DocumentationPagesTest, TheDocumentIsShownAsTextAndTraceIsNotOfferedForTryingOut) {
  const testsupport::ClientResponse document = server_->Send("GET", "/openapi/openapi.yaml");
  EXPECT_EQ(document.status, 200);
  EXPECT_EQ(document.Header("Content-Type"), "text/plain; charset=utf-8");
  // The port is known only once the server runs, so the document has to be served with the actual
  // address in it.
  EXPECT_NE(
      document.body.find("- url: http://127.0.0.1:" + std::to_string(server_->server().port())),
      std::string::npos);

  const testsupport::ClientResponse initializer =
      server_->Send("GET", "/swagger/swagger-initializer.js");
  ASSERT_EQ(initializer.status, 200);
  const std::size_t methods = initializer.body.find("supportedSubmitMethods:");
  ASSERT_NE(methods, std::string::npos);
  // Only the text from the setting's name up to the first closing bracket is examined, so "trace"
  // elsewhere in the script does not matter. Finding "get" shows that the slice really holds the
  // methods.
  const std::string offered =
      initializer.body.substr(methods, initializer.body.find(']', methods) - methods);
  EXPECT_EQ(offered.find("trace"), std::string::npos) << offered;
  EXPECT_NE(offered.find("get"), std::string::npos) << offered;
}

}  // namespace
}  // namespace web
