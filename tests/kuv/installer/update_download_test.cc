/*
 * Runs the update list download and the choice of one extension's entry against a local HTTP
 * server, and pins both the decoded values and the error texts. The first group of tests fetches a
 * whole manifest from a fixed address; the second fills placeholders in an address, fetches
 * through the same path and picks an entry by its id. Failures from the first layer reappear in
 * the second behind an added prefix. Texts that come from the JSON parser or the network are
 * checked only up to the part this code words itself.
 */
#include "kuv/installer/update_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "support/fake_http_server.h"

namespace kuv {
namespace {

using testsupport::FakeHttpServer;
using testsupport::Reply;

// The count of "abc" is 7 although two updates are listed, so a test can tell the server's number
// from the length of the list. The module's null "downloads" must decode without an error.
constexpr char kTwoVersions[] = R"({"manifest_version": "1", "extensions": [
    {"id": "abc", "count": 7, "updates": [
        {"version": "2.0", "version_name": "Two", "downloads": [
            {"platform": "linux", "download_url": "https://store.invalid/abc-2.kuv"}]},
        {"version": "1.5", "downloads": []}]},
    {"id": "other", "count": 1, "updates": [{"version": "9"}]}],
    "modules": [{"id": "tabs", "count": 1, "updates": [{"version": "1.2", "downloads": null}]}]})";

// The limit turns a fetch that hangs into a failed test instead of a stalled run.
FetchContext ShortContext() { return FetchContext::WithTimeout(std::chrono::seconds(10)); }

TEST(DownloadUpdateManifestTest, DecodesTheManifest) {
  FakeHttpServer server;
  server.Handle("GET", "/list", Reply::Json(200, kTwoVersions));
  util::Result<UpdateManifest> manifest =
      DownloadUpdateManifestWithContext(ShortContext(), server.url() + "/list");
  ASSERT_TRUE(manifest.ok()) << manifest.error().Message();
  // ASSERT, not EXPECT: the lines below index into the list and must not run when it is short.
  ASSERT_EQ(manifest->extensions.size(), 2u);
  EXPECT_EQ(manifest->extensions[0].updates[0].downloads[0],
            (UpdateManifestDownload{.platform = "linux",
                                    .download_url = "https://store.invalid/abc-2.kuv"}));
  ASSERT_EQ(manifest->modules.size(), 1u);
  EXPECT_EQ(manifest->modules[0].updates[0].version, "1.2");
}

TEST(DownloadUpdateManifestTest, FailureTexts) {
  FakeHttpServer server;
  // Any status but 200 here is a failure, 204 included although it is in the success range. With
  // status 200 the body decides: a cut-off object, an empty body and a count given as the string
  // "7" all end as decode errors, so strings aren't converted to numbers.
  const struct {
    std::string path;
    Reply reply;
    // What follows `cannot fetch URL "<url>": `.
    std::string error;
    // True where the rest of the text is the parser's own wording, which the test leaves open.
    bool prefix_only;
  } cases[] = {
      {"/no-content", Reply::Json(204, kTwoVersions), "server returned status: 204 No Content",
       false},
      {"/missing", Reply::Text(404, "gone"), "server returned status: 404 Not Found", false},
      {"/moved", Reply::Json(500, "{}"), "server returned status: 500 Internal Server Error",
       false},
      {"/bad-json", Reply::Json(200, "{\"extensions\": ["), "cannot decode JSON: ", true},
      {"/empty", Reply::Json(200, ""), "cannot decode JSON: ", true},
      {"/wrong-type", Reply::Json(200, R"({"extensions": [{"count": "7"}]})"),
       "cannot decode JSON: ", true},
  };
  for (const auto& c : cases) {
    server.Handle("GET", c.path, c.reply);
    const std::string url = server.url() + c.path;
    util::Result<UpdateManifest> manifest = DownloadUpdateManifestWithContext(ShortContext(), url);
    ASSERT_FALSE(manifest.ok()) << c.path;
    const std::string expected = "cannot fetch URL \"" + url + "\": " + c.error;
    if (c.prefix_only) {
      EXPECT_TRUE(manifest.error().Message().starts_with(expected)) << manifest.error().Message();
    } else {
      EXPECT_EQ(manifest.error().Message(), expected);
    }
  }
}

TEST(DownloadUpdateManifestTest, IgnoresDataAfterTheFirstValue) {
  FakeHttpServer server;
  // Decoding ends with the first complete JSON value, so the broken text on the next line is never
  // judged.
  server.Handle("GET", "/list", Reply::Json(200, std::string(kTwoVersions) + "\n{]garbage"));
  util::Result<UpdateManifest> manifest =
      DownloadUpdateManifestWithContext(ShortContext(), server.url() + "/list");
  ASSERT_TRUE(manifest.ok()) << manifest.error().Message();
  EXPECT_EQ(manifest->extensions.size(), 2u);
}

TEST(DownloadUpdateManifestTest, UnreachableServerAndDeadline) {
  int closed_port = 0;
  {
    // The server is destroyed at the end of this block and only its port number outlives it, which
    // leaves an address that nothing of this test answers.
    FakeHttpServer gone;
    closed_port = gone.port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/list";
  util::Result<UpdateManifest> manifest =
      DownloadUpdateManifestWithContext(ShortContext(), refused);
  ASSERT_FALSE(manifest.ok());
  EXPECT_TRUE(manifest.error().Message().starts_with("cannot fetch URL \"" + refused + "\": "))
      << manifest.error().Message();

  FakeHttpServer hanging;
  // The reply comes after 5 s and the fetch below may take 200 ms, so only the deadline can end it
  // first.
  hanging.Handle("GET", "/list", Reply::Json(200, kTwoVersions).WithDelay(std::chrono::seconds(5)));
  util::Result<UpdateManifest> late = DownloadUpdateManifestWithContext(
      FetchContext::WithTimeout(std::chrono::milliseconds(200)), hanging.url() + "/list");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Message().starts_with("cannot fetch URL "));
}

TEST(DownloadUpdateManifestTest, QuotesTheAddressWithEscapes) {
  FakeHttpServer server;
  // An address from an extension's manifest is outside text: quotes, backslashes and
  // control characters in it must not break the message apart.
  const std::string url = server.url() + "/a\"b\\c\td";
  util::Result<UpdateManifest> manifest = DownloadUpdateManifestWithContext(ShortContext(), url);
  ASSERT_FALSE(manifest.ok());
  const std::string quoted = "\"" + server.url() + "/a\\\"b\\\\c\\td\"";
  EXPECT_TRUE(manifest.error().Message().starts_with("cannot fetch URL " + quoted + ": "))
      << manifest.error().Message();
}

// The times are chosen so that only the stop can make the fetch fail: it comes after 100 ms, the
// reply after 20 s and the time limit after 30 s. If the stop were ignored, the reply would arrive
// within the limit and the fetch would succeed.
TEST(DownloadUpdateManifestTest, StopRequestCancelsTheFetch) {
  FakeHttpServer hanging;
  hanging.Handle("GET", "/list",
                 Reply::Json(200, kTwoVersions).WithDelay(std::chrono::seconds(20)));
  std::stop_source stop;
  std::thread canceller([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  util::Result<UpdateManifest> manifest = DownloadUpdateManifestWithContext(
      FetchContext::WithTimeout(std::chrono::seconds(30), stop.get_token()),
      hanging.url() + "/list");
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(manifest.ok());
  EXPECT_TRUE(manifest.error().Message().starts_with("cannot fetch URL "));
}

// A placeholder is replaced wherever it occurs, here EXTENSION_ID twice, and an address without
// one comes back unchanged. In the last case EXTENSION_VERSION turns into UPDATE_LIMIT and that
// into -1, so a negative limit is written out with its sign.
TEST(DownloadExtensionUpdatesTest, FillsEveryPlaceholder) {
  EXPECT_EQ(FillUpdateURL("https://s/v1/extensions/EXTENSION_ID/updates?limit=UPDATE_LIMIT&"
                          "offset=UPDATE_OFFSET&v=EXTENSION_VERSION&again=EXTENSION_ID",
                          "abc", "1.0", 1, 0),
            "https://s/v1/extensions/abc/updates?limit=1&offset=0&v=1.0&again=abc");
  EXPECT_EQ(FillUpdateURL("https://s/plain", "abc", "1.0", 5, 2), "https://s/plain");
  // Filled in order: a version holding a later placeholder's name is filled too.
  EXPECT_EQ(FillUpdateURL("EXTENSION_VERSION", "id", "UPDATE_LIMIT", -1, 0), "-1");
}

// An entry whose id matches is taken from among several. An entry without an id counts only when
// it is the sole one; otherwise the extension is reported as not present.
TEST(DownloadExtensionUpdatesTest, ChoosesTheEntryOfTheExtension) {
  FakeHttpServer server;
  server.Handle("GET", "/v1/extensions/abc/updates", Reply::Json(200, kTwoVersions));
  server.Handle("GET", "/single", Reply::Json(200, R"({"extensions": [
      {"count": 3, "updates": [{"version": "3.0"}]}]})"));
  // Neither entry will do for "abc": the first has no id but isn't alone, and the second has
  // another id.
  server.Handle("GET", "/two-unnamed", Reply::Json(200, R"({"extensions": [
      {"updates": [{"version": "3.0"}]}, {"id": "zzz"}]})"));
  server.Handle("GET", "/none", Reply::Json(200, R"({"manifest_version": "1"})"));

  util::Result<UpdateManifestExtensions> found = DownloadExtensionUpdatesWithContext(
      ShortContext(),
      server.url() + "/v1/extensions/EXTENSION_ID/updates?limit=UPDATE_LIMIT&offset=UPDATE_OFFSET",
      "abc", "1.0", 1, 0);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  // The list and the count come back as the server gave them, not cut to the limit.
  EXPECT_EQ(found->count, 7);
  ASSERT_EQ(found->updates.size(), 2u);
  EXPECT_EQ(found->updates[0].version_name, "Two");
  // The handler is registered for the path alone; the filled-in limit and offset arrive
  // separately, as the query.
  const auto requests = server.RequestsTo("GET", "/v1/extensions/abc/updates");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "limit=1&offset=0");

  // One entry without an id answers for any extension.
  util::Result<UpdateManifestExtensions> single = DownloadExtensionUpdatesWithContext(
      ShortContext(), server.url() + "/single", "anything", "1.0", 1, 0);
  ASSERT_TRUE(single.ok()) << single.error().Message();
  EXPECT_EQ(single->count, 3);

  // An unsuitable list and a manifest with no "extensions" member give the same message.
  for (const std::string path : {"/two-unnamed", "/none"}) {
    util::Result<UpdateManifestExtensions> missing = DownloadExtensionUpdatesWithContext(
        ShortContext(), server.url() + path, "abc", "1.0", 1, 0);
    ASSERT_FALSE(missing.ok()) << path;
    EXPECT_EQ(missing.error().Message(), "extension abc is not present in the update list");
  }
}

TEST(DownloadExtensionUpdatesTest, HoldsOnlyTheUpdatesAskedFor) {
  FakeHttpServer server;
  server.Handle("GET", "/list", Reply::Json(200, kTwoVersions));
  // A later update of the wrong type fails the list even when it would not be held.
  server.Handle("GET", "/bad-later", Reply::Json(200, R"({"extensions": [
      {"id": "abc", "updates": [{"version": "2.0"}, {"version": 15}]}]})"));

  // The last argument caps how many updates are kept. With 1, version 2.0 stays and 1.5 is
  // dropped, while the count remains the server's 7.
  util::Result<UpdateManifestExtensions> latest = DownloadExtensionUpdatesWithContext(
      ShortContext(), server.url() + "/list", "abc", "1.0", 1, 0, 1);
  ASSERT_TRUE(latest.ok()) << latest.error().Message();
  EXPECT_EQ(latest->count, 7);
  ASSERT_EQ(latest->updates.size(), 1u);
  EXPECT_EQ(latest->updates[0].version_name, "Two");
  EXPECT_EQ(latest->updates[0].downloads.size(), 1u);

  // The numeric version 15 sits in the second update, past the cap of 1, and still fails the whole
  // list.
  util::Result<UpdateManifestExtensions> bad = DownloadExtensionUpdatesWithContext(
      ShortContext(), server.url() + "/bad-later", "abc", "1.0", 1, 0, 1);
  ASSERT_FALSE(bad.ok());
  // Searched for anywhere in the text, because the prefixes added on the way up stand before it.
  EXPECT_NE(bad.error().Message().find("cannot decode JSON: "), std::string::npos)
      << bad.error().Message();
}

// The message grows from the inside out: the status text, then the quoted address, then the prefix
// for the update manifest.
TEST(DownloadExtensionUpdatesTest, WrapsDownloadFailures) {
  FakeHttpServer server;
  server.Handle("GET", "/list", Reply::Json(204, ""));
  util::Result<UpdateManifestExtensions> result = DownloadExtensionUpdatesWithContext(
      ShortContext(), server.url() + "/list", "abc", "1.0", 1, 0);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "failed to download update manifest: cannot fetch URL \"" +
                                          server.url() +
                                          "/list\": server returned status: 204 No Content");
}

}  // namespace
}  // namespace kuv
