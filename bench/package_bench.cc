// Remote packages and downloads over loopback.
//
// RemotePackageManifest: opening a signed 500-entry package on a server that accepts
// ranges and reading its manifest, as the installer's metadata phase does; the counters
// are the HTTP requests and the bytes fetched per open, with and without the block cache.
// Download: one 64 MiB body to a file through DownloadFileWithContext, next to the
// `curl` command-line tool fetching the same body.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/router.h"
#include "http/server.h"
#include "support/temp_dir.h"
#include "support/test_packages.h"
#include "sysutil/process.h"
#include "util/cached_reader_at.h"
#include "util/remote_file.h"
#include "util/signed_package.h"
#include "util/zip_reader.h"

namespace {

// Counts the manifest too: BuildSignedPackage adds 499 modules after it, and
// BM_RemotePackageManifest checks the opened archive against this total.
constexpr int kPackageEntries = 500;
constexpr size_t kDownloadSize = 64u << 20;

// Nothing here catches the exception, so a failed check ends the whole run instead of leaving a
// misleading timing.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// A signed zip of script-sized files that do not compress, the manifest among them.
std::string BuildSignedPackage() {
  std::vector<testsupport::TestZipEntry> entries = {
      testsupport::ZipFile("manifest.json", R"({"name":"bench","version":"1.0.0"})")};
  // Starts at 1 because the manifest already holds the first place. Sizes cycle from 1000 to 4000
  // bytes: for i = 10, 10 % 7 is 3, which gives 2500.
  for (int i = 1; i < kPackageEntries; ++i) {
    entries.push_back(
        testsupport::ZipFile("lib/module-" + std::to_string(i) + ".js",
                             testsupport::RandomBytes(1000 + static_cast<size_t>(i % 7) * 500,
                                                      static_cast<uint32_t>(i))));
  }
  return testsupport::SignedPackage(testsupport::TestKey::RSA(2048),
                                    testsupport::BuildZip(entries));
}

// Serves the package (with single byte ranges) and a large blob, counting what it sends.
class PackageServer {
 public:
  PackageServer()
      : package_(BuildSignedPackage()), blob_(testsupport::RandomBytes(kDownloadSize, 99)) {
    auto router = std::make_shared<http::Router>();
    // The handlers keep `this` and a pointer to a member string, so the object must stay at one
    // address while the server runs.
    const auto serve = [this](const std::string* body) {
      return [this, body](http::Context& ctx) { Answer(ctx, *body); };
    };
    router->root().GET("/package.kuv", serve(&package_));
    router->root().HEAD("/package.kuv", serve(&package_));
    router->root().GET("/blob.bin", serve(&blob_));
    server_ = std::make_unique<http::Server>(http::ServerOptions{}, std::move(router));
    // Listening is finished before the serving thread starts, so a failure is thrown from the
    // constructor instead of ending up unseen in served_.
    const util::Error err = server_->Listen();
    if (err) throw std::runtime_error(err.Message());
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  // Close has to come first: served_ becomes ready only when Serve returns. The bodies that the
  // handlers point to are still alive during the wait.
  ~PackageServer() {
    server_->Close();
    served_.wait();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  size_t package_size() const { return package_.size(); }
  int64_t requests() const { return requests_; }
  int64_t bytes_sent() const { return bytes_sent_; }
  // The two counters are cleared one after the other, so call this only while no request is in
  // flight.
  void ResetCounts() {
    requests_ = 0;
    bytes_sent_ = 0;
  }

 private:
  // Replies with the whole body (200), a refusal (416) or one slice (206). Every call counts as a
  // request, HEAD and refusals included, while the byte count covers body bytes only, not headers.
  void Answer(http::Context& ctx, const std::string& body) {
    ++requests_;
    const std::optional<std::string_view> range = ctx.request().headers.Get("Range");
    uint64_t first = 0;
    uint64_t last = 0;
    if (!range || !ParseRange(*range, first, last)) {
      if (ctx.method() != "HEAD") bytes_sent_ += static_cast<int64_t>(body.size());
      ctx.Write(200, "application/octet-stream", body);
      return;
    }
    // Must precede the clamp below: a start past the end would leave last smaller than first, and
    // an empty body would make size() - 1 wrap around. Both end here instead.
    if (first >= body.size()) {
      ctx.Write(416, "text/plain", "");
      return;
    }
    // Range ends are inclusive and may overshoot. For a 1000-byte body, "bytes=900-1999" becomes
    // 900-999 of 1000, which is 100 bytes.
    last = std::min<uint64_t>(last, body.size() - 1);
    ctx.SetHeader("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                       "/" + std::to_string(body.size()));
    bytes_sent_ += static_cast<int64_t>(last - first + 1);
    ctx.Write(206, "application/octet-stream", body.substr(first, last - first + 1));
  }

  // Accepts only "bytes=A-B" with both ends given. Open forms such as "bytes=500-" and lists such
  // as "bytes=0-9,20-29" return false, and Answer then sends the whole body. On false the outputs
  // may be partly set.
  static bool ParseRange(std::string_view text, uint64_t& first, uint64_t& last) {
    if (!text.starts_with("bytes=")) return false;
    text.remove_prefix(6);
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos) return false;
    const auto parse = [](std::string_view digits, uint64_t& value) {
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // from_chars stops quietly at the first non-digit, so the end pointer is compared as well;
      // overflow and empty text show up in ec.
      return ec == std::errc() && end == digits.data() + digits.size();
    };
    return parse(text.substr(0, dash), first) && parse(text.substr(dash + 1), last) &&
           first <= last;
  }

  std::string package_;
  std::string blob_;
  // Atomic because the server side increments them while the benchmark thread reads and resets
  // them.
  std::atomic<int64_t> requests_{0};
  std::atomic<int64_t> bytes_sent_{0};
  std::unique_ptr<http::Server> server_;
  std::future<util::Error> served_;
};

// Built on the first call and shared by all the benchmarks, so its counters carry over from one to
// the next.
PackageServer& Server() {
  static PackageServer server;
  return server;
}

// Arg 1: through the block cache; 0: every read a request of its own.
void BM_RemotePackageManifest(benchmark::State& state) {
  PackageServer& server = Server();
  const bool cached = state.range(0) != 0;
  // The library may run this function several times to settle on an iteration count; without the
  // reset, requests from earlier runs would inflate the averages.
  server.ResetCounts();
  for (auto _ : state) {
    auto remote = util::NewURLReaderAtWithContext({}, server.url("/package.kuv"));
    Check(remote.ok() && !(*remote)->VerifyRangeSupport(), "open remote");
    std::shared_ptr<const util::ReaderAt> source = *remote;
    // A new cache for each iteration, so every open starts cold and pays for its own fetches.
    if (cached) source = std::make_shared<util::CachedReaderAt>(source);
    Check(util::NewValidatorFromSignedReaderAt(*source).ok(), "header");
    auto archive = util::ZipArchive::Open(source);
    Check(archive.ok(), "archive");
    Check((*archive)->entries().size() == kPackageEntries, "entries");
    // Relies on BuildSignedPackage placing the manifest first.
    auto manifest = (*archive)->OpenEntry((*archive)->entries().front());
    Check(manifest.ok(), "manifest");
    // An upper bound well above the 34-byte manifest; the text is then cut to the count actually
    // read.
    std::string text(4096, '\0');
    text.resize(util::ReadFull(**manifest, text).count);
    benchmark::DoNotOptimize(text);
    (*remote)->CloseIdleConnections();
  }
  // kAvgIterations divides the total by the iterations: 120 requests over 10 opens are reported as
  // 12.
  state.counters["http_requests"] = benchmark::Counter(static_cast<double>(server.requests()),
                                                       benchmark::Counter::kAvgIterations);
  state.counters["bytes_fetched"] = benchmark::Counter(static_cast<double>(server.bytes_sent()),
                                                       benchmark::Counter::kAvgIterations);
  state.counters["package_bytes"] = static_cast<double>(server.package_size());
}
BENCHMARK(BM_RemotePackageManifest)
    ->ArgName("cached")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

void BM_DownloadClient(benchmark::State& state) {
  PackageServer& server = Server();
  const testsupport::TempDir folder;
  const std::string path = folder.Join("blob.bin");
  for (auto _ : state) {
    auto written = util::DownloadFileWithContext({}, server.url("/blob.bin"), path, nullptr);
    Check(written.ok() && *written == static_cast<int64_t>(kDownloadSize), "download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadSize));
}
// Wall time, because the server's share of the work runs on other threads, which the benchmark
// thread's CPU time leaves out.
BENCHMARK(BM_DownloadClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadCurlTool(benchmark::State& state) {
  if (!sysutil::LookPath("curl", std::nullopt).ok()) {
    state.SkipWithError("the curl tool is not installed");
    return;
  }
  PackageServer& server = Server();
  const testsupport::TempDir folder;
  const std::string path = folder.Join("blob.bin");
  for (auto _ : state) {
    // The time includes starting a process for each download. With --fail, an HTTP error status
    // makes curl exit with a failure instead of saving the error page.
    const sysutil::ProcessOutput out = sysutil::RunProcess(
        "curl", {"--silent", "--fail", "--output", path, server.url("/blob.bin")});
    Check(!out.error, "curl");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadSize));
}
BENCHMARK(BM_DownloadCurlTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Server();  // the package, the blob and the server are made before any timing
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
