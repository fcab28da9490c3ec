/*
 * Runs the remote reader and the downloader against a local HTTP server whose replies can lack a
 * length, refuse ranges, stall or break off. A reader is opened with a HEAD request that settles
 * its size, and later reads are ranged GETs, so tests often clear or count the server's request
 * log to prove what went over the wire. One test stacks a cache, the signature validator and the
 * zip reader on a remote reader to show that a small part of a package is enough. The download
 * tests compare the file left on disk, the returned byte count and the progress calls, and the
 * last test measures folder sizes on a temporary tree.
 */
#include "util/remote_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/test_packages.h"
#include "util/cached_reader_at.h"
#include "util/file.h"
#include "util/signed_package.h"
#include "util/zip_reader.h"

namespace util {
namespace {

using testsupport::FakeHttpServer;
using testsupport::RandomBytes;
using testsupport::Reply;
using testsupport::ServeOptions;
using testsupport::TempDir;

// Returns null after recording a failure. It uses EXPECT because the ASSERT macros of GoogleTest
// return without a value and so do not compile in a function that returns one.
std::shared_ptr<URLReaderAt> OpenReader(const std::string& url, std::stop_token stop = {}) {
  Result<std::shared_ptr<URLReaderAt>> reader = NewURLReaderAtWithContext(stop, url);
  EXPECT_TRUE(reader.ok()) << reader.error().Message();
  return reader.ok() ? *reader : nullptr;
}

TEST(URLReaderAtTest, SizeComesFromTheHeadAnswer) {
  FakeHttpServer server;
  server.ServeBytes("/with-length.kuv", RandomBytes(1234));
  ServeOptions no_length;
  no_length.announce_length = false;
  server.ServeBytes("/without-length.kuv", RandomBytes(1234), no_length);
  // The redirect answer has no useful size of its own, so the reader must follow it and take the
  // 1234 from the target.
  server.Handle("HEAD", "/moved", Reply::Text(301, "").WithHeader("Location", "/with-length.kuv"));

  EXPECT_EQ(OpenReader(server.url() + "/with-length.kuv")->Size(), 1234);
  EXPECT_EQ(OpenReader(server.url() + "/without-length.kuv")->Size(), -1);
  EXPECT_EQ(OpenReader(server.url() + "/moved")->Size(), 1234);
  // One HEAD came from opening the path directly and one from following the redirect.
  EXPECT_EQ(server.RequestsTo("HEAD", "/with-length.kuv").size(), 2u);
}

TEST(URLReaderAtTest, OpeningFailures) {
  FakeHttpServer server;
  server.Handle("HEAD", "/forbidden", Reply::Text(403, ""));
  server.Handle("HEAD", "/partial", Reply::Text(206, ""));
  // Starting a server and destroying it yields a port that was just free, so a connection to it is
  // expected to be refused. The number has to be read while the server still exists.
  int closed_port = 0;
  {
    FakeHttpServer gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string url;
    std::string message_start;
  };
  // Opening accepts neither 206 nor the error codes. The last row fails while the request is being
  // built, before anything is sent, hence "create" instead of "perform" in its message.
  for (const Case& c : std::vector<Case>{
           {server.url() + "/missing", "failed to fetch resource, status code: 404"},
           {server.url() + "/forbidden", "failed to fetch resource, status code: 403"},
           {server.url() + "/partial", "failed to fetch resource, status code: 206"},
           {"http://127.0.0.1:" + std::to_string(closed_port) + "/p.kuv",
            "failed to perform HEAD request: Head http://127.0.0.1:"},
           {"ftp://127.0.0.1/p.kuv", "failed to perform HEAD request: "},
           {"not a url", "failed to create HEAD request: parse not a url: "},
       }) {
    Result<std::shared_ptr<URLReaderAt>> reader = NewURLReaderAtWithContext({}, c.url);
    ASSERT_FALSE(reader.ok()) << c.url;
    EXPECT_TRUE(reader.error().Message().starts_with(c.message_start)) << reader.error().Message();
  }
}

TEST(URLReaderAtTest, RangeSupport) {
  FakeHttpServer server;
  server.ServeBytes("/ranges.kuv", RandomBytes(100'000));
  ServeOptions no_ranges;
  no_ranges.ranges = false;
  server.ServeBytes("/whole.kuv", RandomBytes(100'000), no_ranges);

  // The result is an error value that tests false when empty, so EXPECT_FALSE here means that
  // ranges work.
  EXPECT_FALSE(OpenReader(server.url() + "/ranges.kuv")->VerifyRangeSupport());
  EXPECT_EQ(server.RequestsTo("GET", "/ranges.kuv").back().Header("Range"), "bytes=0-0");

  // Opening succeeds even though the server ignores ranges, since that shows up with the first
  // GET. A 200 answer carries the body from byte 0, so using it for a read at offset 50 would
  // return the wrong bytes; the read fails with a count of 0 instead.
  const auto whole = OpenReader(server.url() + "/whole.kuv");
  EXPECT_EQ(whole->VerifyRangeSupport().Message(), "failed to fetch resource, status code: 200");
  char buffer[10];
  const ReadResult read = whole->ReadAt(buffer, 50);
  EXPECT_EQ(read.count, 0u);
  EXPECT_EQ(read.error.Message(), "failed to fetch resource, status code: 200");
}

TEST(URLReaderAtTest, ReadAtIsOneRangedRequest) {
  FakeHttpServer server;
  const std::string data = RandomBytes(1000);
  server.ServeBytes("/p.kuv", data);
  ServeOptions short_answers;
  // The server cuts every ranged answer to 10 bytes, to show that ReadAt reports a short read
  // rather than asking again for the rest.
  short_answers.max_range_bytes = 10;
  server.ServeBytes("/short.kuv", data, short_answers);
  const auto reader = OpenReader(server.url() + "/p.kuv");
  const auto short_reader = OpenReader(server.url() + "/short.kuv");

  struct Case {
    const URLReaderAt* reader;
    int64_t offset;
    size_t length;
    std::string range;
    size_t count;
    std::string error;
  };
  // Both ends of a range are inclusive, so the last byte is offset + length - 1: 990 + 10 - 1 =
  // 999. At offset 995 the request still names 1004, but the data ends at 999, which gives 5 bytes
  // and an error together.
  for (const Case& c : std::vector<Case>{
           {reader.get(), 0, 16, "bytes=0-15", 16, ""},
           {reader.get(), 990, 10, "bytes=990-999", 10, ""},
           {reader.get(), 995, 10, "bytes=995-1004", 5, "unexpected EOF"},  // near the end
           {reader.get(), 1000, 4, "bytes=1000-1003", 0,
            "failed to fetch resource, status code: 416"},
           {short_reader.get(), 100, 50, "bytes=100-149", 10, "unexpected EOF"},
       }) {
    // Drops the HEADs from opening and the request of the previous row, so that the count of one
    // below belongs to this read.
    server.ClearRequests();
    std::string buffer(c.length, '\0');
    const ReadResult read = c.reader->ReadAt(buffer, c.offset);
    EXPECT_EQ(read.count, c.count) << c.range;
    EXPECT_EQ(read.error.Message(), c.error) << c.range;
    // A count of 0 at offset 1000 is fine here, because substr accepts a start equal to the
    // string's size and returns "".
    EXPECT_EQ(buffer.substr(0, read.count), data.substr(c.offset, read.count)) << c.range;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.range;
    EXPECT_EQ(requests[0].Header("Range"), c.range);
  }
}

TEST(URLReaderAtTest, ConcurrentReadsEachGetTheirOwnRange) {
  FakeHttpServer server;
  const std::string data = RandomBytes(64 * 1024, 9);
  server.ServeBytes("/p.kuv", data);
  const auto reader = OpenReader(server.url() + "/p.kuv");
  server.ClearRequests();

  constexpr size_t kThreads = 8;
  constexpr size_t kReadsEach = 10;
  constexpr size_t kPiece = 700;
  std::atomic<int> wrong{0};
  {
    // The threads live in an inner scope because jthread joins in its destructor; the counter and
    // the request log are final once the scope closes.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, since the loop changes it while earlier threads
      // are still running.
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < kReadsEach; ++i) {
          // Gives each of the 80 reads its own piece. The last starts at 79 * 700 = 55300 and ends
          // before 56000, well within the 65536 bytes, so no read is short.
          const size_t offset = (t * kReadsEach + i) * kPiece;
          std::string buffer(kPiece, '\0');
          const ReadResult read = reader->ReadAt(buffer, static_cast<int64_t>(offset));
          if (read.error || buffer != data.substr(offset, kPiece)) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(server.RequestsTo("GET", "/p.kuv").size(), kThreads * kReadsEach);
}

TEST(URLReaderAtTest, StopTokenEndsASlowRead) {
  FakeHttpServer server;
  ServeOptions slow;
  // At 100 bytes every two seconds the 50,000 byte read would need about 500 pieces, far longer
  // than the test should run, so it can end early only through the stop token.
  slow.pacing = {.piece_size = 100, .pause = std::chrono::milliseconds(2000)};
  server.ServeBytes("/slow.kuv", RandomBytes(100'000), slow);
  std::stop_source stop;
  // The token is handed over at opening, yet it must also end reads made later through the same
  // reader.
  const auto reader = OpenReader(server.url() + "/slow.kuv", stop.get_token());

  std::jthread canceller([&] {
    server.WaitForRequests(2, std::chrono::milliseconds(10'000));  // the HEAD, then the read
    // The request is logged before its answer is complete; the short wait lets the read get under
    // way, so that the stop hits it in the middle.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  std::string buffer(50'000, '\0');
  const ReadResult read = reader->ReadAt(buffer, 0);
  EXPECT_LT(read.count, buffer.size());
  EXPECT_TRUE(Is(read.error, ErrCanceled())) << read.error.Message();
}

TEST(URLReaderAtTest, RemotePackageReadsOnlyWhatItNeeds) {
  // The manifest goes in first because the test later opens the archive's front entry and expects
  // this text.
  std::vector<testsupport::TestZipEntry> inputs = {
      testsupport::ZipFile("manifest.json", R"({"name":"remote"})")};
  // 200 files of 3000 random bytes hardly compress, so the package is around 600,000 bytes and
  // reading it whole would clearly break the limit on fetched bytes.
  for (int i = 0; i < 200; ++i) {
    inputs.push_back(
        testsupport::ZipFile("lib/" + std::to_string(i) + ".js", RandomBytes(3000, i)));
  }
  const testsupport::TestKey key = testsupport::TestKey::RSA(1024);
  const std::string package = testsupport::SignedPackage(key, testsupport::BuildZip(inputs));
  FakeHttpServer server;
  server.ServeBytes("/big.kuv", package);

  const auto reader = OpenReader(server.url() + "/big.kuv");
  ASSERT_FALSE(reader->VerifyRangeSupport());
  // The validator and the archive share this one cache, so blocks fetched for the signature need
  // not be fetched again for the zip.
  const auto cached = std::make_shared<CachedReaderAt>(reader);
  Result<Validator> validator = NewValidatorFromSignedReaderAt(*cached);
  ASSERT_TRUE(validator.ok()) << validator.error().Message();
  // The ID taken from the key inside the package must match the one computed directly from the
  // signing key's public half.
  EXPECT_EQ(*validator->ExportID(32),
            *ExportKeyID(*RSADecodePublicKeyFromPKIX(key.PublicDER()), 32));
  Result<std::unique_ptr<ZipArchive>> archive = ZipArchive::Open(cached);
  ASSERT_TRUE(archive.ok()) << archive.error().Message();
  EXPECT_EQ((*archive)->entries().size(), inputs.size());
  Result<std::unique_ptr<ZipEntryReader>> manifest =
      (*archive)->OpenEntry((*archive)->entries().front());
  ASSERT_TRUE(manifest.ok());
  // The buffer is larger than the 17 bytes of the manifest, so ReadFull stops at the end of the
  // entry and the string is cut to the count it returns.
  std::string content(100, '\0');
  content.resize(ReadFull(**manifest, content).count);
  EXPECT_EQ(content, R"({"name":"remote"})");

  size_t fetched = 0;
  const auto gets = server.RequestsTo("GET", "/big.kuv");
  for (const auto& request : gets) {
    const std::string range = request.Header("Range");
    const size_t dash = range.find('-');
    // Adds up the requested bytes. The number starts at index 6, after "bytes=", and the + 1
    // accounts for the inclusive end: "bytes=0-0" is one byte.
    fetched += std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1;
  }
  EXPECT_LE(gets.size(), 3u);  // the range probe, the first block, the tail
  EXPECT_LT(fetched, package.size() / 2);
  EXPECT_EQ(server.connections(), 1);  // every request on the connection of the HEAD
  reader->CloseIdleConnections();
}

struct ProgressCall {
  int64_t now;
  int64_t total;
};

TEST(DownloadTest, WritesTheBodyAndReportsProgress) {
  struct Case {
    std::string name;
    size_t size;
    bool announce_length;
    ProgressCall last;
  };
  // Without an announced length the total is a fixed estimate of 16,777,216, and the reported
  // position is scaled to stay below it. A body of 25,165,824 bytes therefore ends at 12,582,912,
  // three quarters of the estimate, although the returned count is the true size.
  for (const Case& c : std::vector<Case>{
           {"announced", 3'000'000, true, {3'000'000, 3'000'000}},
           {"half of the estimate", 8'388'608, false, {8'388'608, 16'777'216}},
           {"three quarters of the estimate", 25'165'824, false, {12'582'912, 16'777'216}},
       }) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    const std::string data = RandomBytes(c.size);
    ServeOptions options;
    options.announce_length = c.announce_length;
    server.ServeBytes("/p.kuv", data, options);
    TempDir dir;
    std::vector<ProgressCall> calls;
    Result<int64_t> written = DownloadFileWithContext(
        {}, server.url() + "/p.kuv", dir.Join("p.zip"), [&](int64_t now, int64_t total) {
          calls.push_back({now, total});
        });
    ASSERT_TRUE(written.ok()) << written.error().Message();
    EXPECT_EQ(*written, static_cast<int64_t>(c.size));  // also without a length
    EXPECT_EQ(testsupport::ReadFile(dir.Join("p.zip")), data);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().now, c.last.now);
    EXPECT_EQ(calls.back().total, c.last.total);
    for (size_t i = 1; i < calls.size(); ++i) {
      EXPECT_LE(calls[i - 1].now, calls[i].now);
      // Progress may never step back. The + 1 lets an announced download reach exactly its size,
      // while an estimated one must stay strictly under the total.
      EXPECT_LT(calls[i].now, c.announce_length ? c.size + 1 : 16'777'216u);
    }
  }
}

TEST(DownloadTest, Failures) {
  FakeHttpServer server;
  server.Handle("GET", "/error-page", Reply::Text(404, "<html>not here</html>"));
  server.Handle("GET", "/empty", Reply::Text(200, ""));
  Reply cut = Reply::Text(200, RandomBytes(1000));
  // The server promises 5000 bytes and sends 1000, so the body ends early and the download must
  // not count as complete.
  cut.announced_length = 5000;
  server.Handle("GET", "/cut", cut);
  server.ServeBytes("/p.kuv", RandomBytes(100'000));
  TempDir dir;
  const auto download = [&](const std::string& url, const std::string& path) {
    return DownloadFileWithContext({}, url, path, nullptr);
  };

  Result<int64_t> error_page = download(server.url() + "/error-page", dir.Join("a.zip"));
  EXPECT_EQ(error_page.error().Message(), "failed to fetch resource, status code: 404");
  // The status is judged before the target is created, so an error page leaves no file.
  EXPECT_FALSE(PathExists(dir.Join("a.zip")));

  // An empty body is a success: the file is created with no content and the count is 0.
  Result<int64_t> empty = download(server.url() + "/empty", dir.Join("empty.zip"));
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(*empty, 0);
  EXPECT_EQ(testsupport::ReadFile(dir.Join("empty.zip")), "");

  Result<int64_t> broken = download(server.url() + "/cut", dir.Join("cut.zip"));
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Message().starts_with("failed to download file: Get "))
      << broken.error().Message();
  // RandomBytes gives the same bytes for the same arguments, so a second call can stand for what
  // the server sent.
  EXPECT_EQ(testsupport::ReadFile(dir.Join("cut.zip")), RandomBytes(1000));  // the part stays

  // The parent folder does not exist and is not created on demand, so opening the file fails.
  const std::string no_folder = dir.Join("missing/p.zip");
  EXPECT_EQ(download(server.url() + "/p.kuv", no_folder).error().Message(),
            "failed to create file: open " + no_folder + ": no such file or directory");

  std::vector<ProgressCall> calls;
  // On Linux, writing to /dev/full fails with "no space left on device", which exercises a failed
  // write without filling a disk.
  Result<int64_t> full = DownloadFileWithContext({}, server.url() + "/p.kuv", "/dev/full",
                                                 [&](int64_t now, int64_t total) {
                                                   calls.push_back({now, total});
                                                 });
  EXPECT_EQ(full.error().Message(),
            "failed to download file: write /dev/full: no space left on device");
  EXPECT_EQ(calls.size(), 1u);  // reported before the failure is looked at

  EXPECT_TRUE(download("http://127.0.0.1:1/p.kuv", dir.Join("b.zip"))
                  .error()
                  .Message()
                  .starts_with("failed to perform GET request: Get http://127.0.0.1:1/p.kuv: "));
}

TEST(DownloadTest, StopTokenEndsADownload) {
  FakeHttpServer server;
  ServeOptions slow;
  slow.pacing = {.piece_size = 1000, .pause = std::chrono::milliseconds(500)};
  server.ServeBytes("/slow.kuv", RandomBytes(1'000'000), slow);
  TempDir dir;
  std::stop_source stop;
  // The stop is requested from the progress callback, so it comes once data has arrived and needs
  // no timing. The whole body would take about 1000 pieces at half a second each.
  Result<int64_t> result =
      DownloadFileWithContext(stop.get_token(), server.url() + "/slow.kuv", dir.Join("p.zip"),
                              [&](int64_t, int64_t) { stop.request_stop(); });
  ASSERT_FALSE(result.ok());
  // The message has a prefix, but Is still finds the cancellation beneath it.
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
  EXPECT_TRUE(result.error().Message().starts_with("failed to download file: "));
}

// A server that streams without end, or announces more than may be kept, must not fill
// the disk: the download stops at its bound, fails, and leaves no file behind.
TEST(DownloadTest, StopsAtItsBoundAndRemovesThePart) {
  constexpr int64_t kMax = 64 * 1024;
  FakeHttpServer server;
  // Far past the bound (and still small should the bound fail); the client stops early.
  constexpr uint64_t kEndless = 64 * kMax;
  server.Handle("GET", "/chunked.zip",
                Reply::Status(200, RandomBytes(4096))
                    .RepeatedTo(kEndless)
                    .WithFraming(testsupport::BodyFraming::kChunked));
  server.Handle("GET", "/until-close.zip",
                Reply::Status(200, RandomBytes(4096))
                    .RepeatedTo(kEndless)
                    .WithFraming(testsupport::BodyFraming::kUntilClose));
  // The sizes sit on both sides of the bound: 65,536 bytes are kept, 65,537 are refused. With an
  // announced length the refusal can cite that length; without one it has to come from counting
  // the body, hence the two different messages.
  server.ServeBytes("/announced.zip", RandomBytes(kMax + 1));
  server.ServeBytes("/exact.zip", RandomBytes(kMax));
  ServeOptions no_length;
  no_length.announce_length = false;
  server.ServeBytes("/exact-unannounced.zip", RandomBytes(kMax), no_length);
  server.ServeBytes("/over-unannounced.zip", RandomBytes(kMax + 1), no_length);

  const std::string past_maximum =
      "failed to download file: download is longer than the maximum of 65536 bytes";
  struct Case {
    std::string path;
    std::string error;  // empty: the whole body is kept
  };
  for (const Case& c : std::vector<Case>{
           {"/chunked.zip", past_maximum},
           {"/until-close.zip", past_maximum},
           {"/over-unannounced.zip", past_maximum},
           {"/announced.zip",
            "failed to download file: announced length of 65537 bytes is longer than the "
            "maximum of 65536 bytes"},
           {"/exact.zip", ""},
           {"/exact-unannounced.zip", ""},
       }) {
    SCOPED_TRACE(c.path);
    // Each row gets a new folder, so a file kept by one row cannot affect the existence check of
    // another.
    TempDir dir;
    const std::string file = dir.Join("p.zip");
    Result<int64_t> written =
        DownloadFileWithContext({}, server.url() + c.path, file, nullptr, kMax);
    if (c.error.empty()) {
      ASSERT_TRUE(written.ok()) << written.error().Message();
      EXPECT_EQ(*written, kMax);
      EXPECT_EQ(testsupport::ReadFile(file).size(), static_cast<size_t>(kMax));
      continue;
    }
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().Message(), c.error);
    // Unlike a broken connection, which leaves the received part on disk, passing the bound
    // removes the file.
    EXPECT_FALSE(PathExists(file));
  }
}

TEST(DirectorySizeTest, AddsEverythingButFolders) {
  TempDir dir;
  const std::string root = dir.Join("tree");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  // Folders add nothing, neither the root itself nor the empty one made below.
  EXPECT_EQ(*GetDirectorySize(root), 0);

  dir.WriteFile("tree/ten.txt", "0123456789");
  ASSERT_EQ(mkdir(dir.Join("tree/empty").c_str(), 0755), 0);
  EXPECT_EQ(*GetDirectorySize(root), 10);

  dir.WriteFile("tree/deep/er/more.bin", std::string(1000, 'm'));
  dir.WriteFile("outside.bin", std::string(5000, 'o'));
  // A link counts with its own size (the length of its target), and is not followed.
  const std::string target = dir.Join("outside.bin");
  ASSERT_EQ(symlink(target.c_str(), dir.Join("tree/link").c_str()), 0);
  // The 5000 bytes of the linked file lie outside the tree; following the link would add them in
  // place of the length of the target path.
  EXPECT_EQ(*GetDirectorySize(root), static_cast<int64_t>(10 + 1000 + target.size()));
  // A plain file is accepted as the root and gives its own size.
  EXPECT_EQ(*GetDirectorySize(dir.Join("tree/ten.txt")), 10);

  EXPECT_EQ(
      GetDirectorySize(dir.Join("nothing")).error().Message(),
      "failed to get directory size: lstat " + dir.Join("nothing") + ": no such file or directory");
}

}  // namespace
}  // namespace util
