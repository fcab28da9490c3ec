// The API document served under "/openapi" must describe exactly the routes the server
// answers: a route added without its entry, or an entry left behind, fails here.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kuv/rpc/rpc_service.h"
#include "support/fake_engine.h"
#include "support/recording_analytics.h"
#include "support/temp_dir.h"
#include "sysutil/process.h"
#include "util/logger.h"
#include "web/server.h"

namespace web {
namespace {

const char kDocument[] = KUV_SOURCE_DIR "/static/openapi/openapi.yaml";
const char kValidator[] = KUV_OPENAPI_VALIDATOR;

// What the test needs of the document's outline: every operation (method and path
// under "paths"), the operations that carry a summary of their own (Swagger UI shows
// an operation's summary, not its path item's), and every key that appears twice in one
// mapping. Block texts (">-", "|") are skipped; sequence items are mappings of their own.
struct Outline {
  std::set<std::pair<std::string, std::string>> operations;
  std::set<std::pair<std::string, std::string>> summarized;
  std::vector<std::string> duplicate_keys;
};

Outline ReadOutline(std::istream& in) {
  static const std::set<std::string> kMethods = {"get",     "put",  "post",  "delete",
                                                 "options", "head", "patch", "trace"};
  struct Level {
    int indent;
    std::set<std::string> keys;
  };
  Outline outline;
  std::vector<Level> levels = {{0, {}}};
  std::vector<std::string> key_path = {""};  // the latest key of each level
  int block_indent = -1;                     // inside a block text indented deeper than this
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] == '#') continue;
    const int indent = static_cast<int>(first);
    if (block_indent >= 0 && indent > block_indent) continue;
    block_indent = -1;

    std::string rest = line.substr(first);
    int key_indent = indent;
    const bool item = rest.starts_with("- ");
    if (item) {
      rest = rest.substr(2);
      key_indent = indent + 2;
    }
    while (levels.size() > 1 && levels.back().indent > (item ? indent : key_indent)) {
      levels.pop_back();
      key_path.pop_back();
    }
    // A key: a quoted text or a plain word, then a colon at the end or before a space.
    std::string key;
    std::size_t colon = std::string::npos;
    if (!rest.empty() && rest[0] == '"') {
      const std::size_t close = rest.find('"', 1);
      if (close != std::string::npos && rest.compare(close + 1, 1, ":") == 0) {
        key = rest.substr(1, close - 1);
        colon = close + 1;
      }
    } else if (!rest.empty() && rest[0] != '{' && rest[0] != '[') {
      const std::size_t at = rest.find(':');
      if (at != std::string::npos && (at + 1 == rest.size() || rest[at + 1] == ' ')) {
        key = rest.substr(0, at);
        colon = at;
      }
    }
    if (colon == std::string::npos) continue;  // a plain sequence item
    const std::string value = rest.substr(std::min(rest.size(), colon + 2));
    if (item || levels.back().indent < key_indent) {
      levels.push_back({key_indent, {}});
      key_path.emplace_back();
    }
    if (!levels.back().keys.insert(key).second) {
      outline.duplicate_keys.push_back(std::to_string(number) + ": " + key);
    }
    key_path.back() = key;
    if (value.starts_with(">") || value.starts_with("|")) block_indent = key_indent;

    // paths (indent 0) > path (indent 2) > method (indent 4) > summary (indent 6)
    if (key_indent == 4 && kMethods.count(key) && levels.size() == 3 && key_path[0] == "paths") {
      outline.operations.insert({key, key_path[1]});
    }
    if (key_indent == 6 && key == "summary" && levels.size() == 4 && key_path[0] == "paths" &&
        kMethods.count(key_path[2]) && !value.empty() && value != "\"\"" && value != "''") {
      outline.summarized.insert({key_path[2], key_path[1]});
    }
  }
  return outline;
}

// "/v1/extension/:id/state" and "/swagger/*filepath" as the document writes them.
std::string DocumentPath(const std::string& pattern) {
  std::string path;
  std::size_t at = 0;
  while (at < pattern.size()) {
    const std::size_t slash = pattern.find('/', at + 1);
    const std::string segment = pattern.substr(at, slash - at);
    if (segment.size() > 1 && (segment[1] == ':' || segment[1] == '*')) {
      path += "/{" + segment.substr(2) + "}";
    } else {
      path += segment;
    }
    at = slash == std::string::npos ? pattern.size() : slash;
  }
  return path;
}

TEST(OpenapiOutlineTest, ReadsOperationsAndFindsDuplicateKeys) {
  std::istringstream document(
      "paths:\n"
      "  /a/{id}:\n"
      "    summary: on the path item, not shown\n"
      "    description: >-\n"
      "      get: not a key\n"
      "    get:\n"
      "      summary: Read an a\n"
      "      parameters:\n"
      "        - name: id\n"
      "          in: path\n"
      "          summary: not the operation's\n"
      "        - name: limit\n"
      "    put:\n"
      "      tags: [x]\n"
      "      summary: \"\"\n"
      "      responses:\n"
      "        summary: a response named summary\n"
      "  \"/b\":\n"
      "    trace:\n"
      "      x: 1\n"
      "      summary: >-\n"
      "        Trace a b\n"
      "components:\n"
      "  schemas:\n"
      "    A:\n"
      "      get: 1\n"
      "  schemas:\n");
  const Outline outline = ReadOutline(document);
  EXPECT_EQ(outline.operations, (std::set<std::pair<std::string, std::string>>{
                                    {"get", "/a/{id}"}, {"put", "/a/{id}"}, {"trace", "/b"}}));
  EXPECT_EQ(outline.summarized,
            (std::set<std::pair<std::string, std::string>>{{"get", "/a/{id}"}, {"trace", "/b"}}));
  EXPECT_EQ(outline.duplicate_keys, std::vector<std::string>{"27: schemas"});
  EXPECT_EQ(DocumentPath("/swagger/*filepath"), "/swagger/{filepath}");
  EXPECT_EQ(DocumentPath("/v1/extension/:id/state"), "/v1/extension/{id}/state");
  EXPECT_EQ(DocumentPath("/"), "/");
}

TEST(OpenapiDocumentTest, DescribesEveryRouteOfTheServerAndNoOther) {
  testsupport::TempDir logs;
  util::LoggerOptions logger_options;
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  logger_options.stderr_fd = null_fd;
  std::shared_ptr<util::Logger> logger =
      util::NewLogger(logs.path(), false, logger_options).value();
  auto analytics = testsupport::RecordingAnalytics::Create();

  Config config;
  config.system = std::make_shared<sysutil::LaunchConfig>();
  Services services;
  services.logger = logger;
  services.analytics = analytics->NewRootSession();
  services.kuv = std::make_shared<testing::NiceMock<testsupport::FakeEngine>>();
  std::shared_ptr<Server> server = Server::NewServer(config, services).value();
  // The engine adds the platform's channel when it is initialised.
  std::shared_ptr<kuv::RPCService> rpc =
      kuv::NewRPCService(server->Router(), logger, services.analytics).value();

  std::set<std::pair<std::string, std::string>> routes;
  for (const http::RouteEntry& route : server->Routes()) {
    // OpenAPI has no CONNECT operation; the ping route's description mentions it.
    if (route.method == "CONNECT") continue;
    std::string method = route.method;
    std::transform(method.begin(), method.end(), method.begin(), ::tolower);
    routes.insert({method, DocumentPath(route.pattern)});
  }
  rpc->Close();

  std::ifstream file(kDocument);
  ASSERT_TRUE(file) << kDocument;
  const Outline outline = ReadOutline(file);
  EXPECT_THAT(outline.duplicate_keys, testing::IsEmpty());
  std::vector<std::pair<std::string, std::string>> undocumented, unknown;
  std::set_difference(routes.begin(), routes.end(), outline.operations.begin(),
                      outline.operations.end(), std::back_inserter(undocumented));
  std::set_difference(outline.operations.begin(), outline.operations.end(), routes.begin(),
                      routes.end(), std::back_inserter(unknown));
  EXPECT_THAT(undocumented, testing::IsEmpty()) << "routes missing from the document";
  EXPECT_THAT(unknown, testing::IsEmpty()) << "operations no route answers";
  std::vector<std::pair<std::string, std::string>> unsummarized;
  std::set_difference(outline.operations.begin(), outline.operations.end(),
                      outline.summarized.begin(), outline.summarized.end(),
                      std::back_inserter(unsummarized));
  EXPECT_THAT(unsummarized, testing::IsEmpty()) << "operations without a summary of their own";
  // The families that need the engine and the engine's own channel were there.
  EXPECT_TRUE(routes.count({"get", "/v1/extension/list"}));
  EXPECT_TRUE(routes.count({"get", "/v1/extension/rpc"}));
  server.reset();
  logger->Close();
  close(null_fd);
}

// Every reference in the document names an entry of its components.
TEST(OpenapiDocumentTest, EveryReferenceResolves) {
  std::ifstream file(kDocument);
  ASSERT_TRUE(file) << kDocument;
  std::stringstream text;
  text << file.rdbuf();
  const std::string document = text.str();

  // The text of "  <section>:" up to the next key indented by two spaces.
  const auto section_text = [&](const std::string& section) -> std::string {
    const std::size_t begin = document.find("\n  " + section + ":\n");
    if (begin == std::string::npos) return "";
    std::size_t end = begin + 1;
    do {
      end = document.find("\n  ", end + 1);
    } while (end != std::string::npos && (document[end + 3] == ' ' || document[end + 3] == '#'));
    return document.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  };

  const std::string marker = "$ref: \"#/components/";
  std::set<std::string> missing;
  for (std::size_t at = document.find(marker); at != std::string::npos;
       at = document.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    const std::string target = document.substr(start, document.find('"', start) - start);
    const std::size_t slash = target.find('/');
    const std::string entry = "\n    " + target.substr(slash + 1) + ":\n";
    if (section_text(target.substr(0, slash)).find(entry) == std::string::npos) {
      missing.insert(target);
    }
  }
  EXPECT_THAT(missing, testing::IsEmpty());
}

// The document is valid OpenAPI 3.0 as the schema validator that scripts/deps.sh installs
// with npm judges it: Swagger UI shows an invalid document only in part.
TEST(OpenapiDocumentTest, IsValidOpenApi) {
  if (!std::filesystem::exists(kValidator) || !sysutil::LookPath("node", std::nullopt).ok()) {
    GTEST_SKIP() << "the OpenAPI validator is not installed (" << kValidator
                 << ", run with node; scripts/deps.sh installs it with npm): "
                 << "the document's validity is not checked";
  }
  // The validator takes the schema of the version the document names.
  std::ifstream file(kDocument);
  std::string first_line;
  ASSERT_TRUE(std::getline(file, first_line)) << kDocument;
  EXPECT_TRUE(first_line.starts_with("openapi: 3.0.")) << first_line;
  const sysutil::ProcessOutput output = sysutil::RunProcess(kValidator, {kDocument});
  EXPECT_FALSE(output.error) << output.error.Message() << "\n"
                             << output.stdout_data << output.stderr_data;
  EXPECT_THAT(output.stdout_data, testing::HasSubstr("\"valid\": true")) << output.stderr_data;
}

}  // namespace
}  // namespace web
