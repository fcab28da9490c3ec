// The extension installer's two costly paths.
//
// Extract/Installer and Extract/UnzipTool: writing a package of 5,000 small files into
// an empty folder, through the installer's extraction and through the `unzip` tool on
// the same file in the same run (the installer's per-entry analytics event is left out
// on both sides). Target: the installer at least 0.8 times the tool's speed.
//
// RemoteMetadata: the metadata phase of an installer for a signed 500-entry package of
// 10 MB on a server that accepts ranges, with two icons asked for. The counters are the
// HTTP requests and the bytes of body the phase needs. Target: at most 6 requests and
// under 300 KB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kuv/installer/extension_installer.h"
#include "kuv/installer/zip_extract.h"
#include "support/fake_http_server.h"
#include "support/recording_analytics.h"
#include "support/temp_dir.h"
#include "support/test_packages.h"
#include "sysutil/process.h"

namespace {

constexpr int kSmallFiles = 5000;
constexpr int kRemoteEntries = 500;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Text files of a few hundred bytes to a few kilobytes in 50 folders, as scripts and
// assets are.
std::string SmallFilesPackage() {
  std::vector<testsupport::TestZipEntry> entries = {testsupport::ZipFile(
      "manifest.json", R"({"manifest_version":"kuv-v1","name":"b","version":"1"})")};
  for (int i = 0; i < kSmallFiles; ++i) {
    std::string text;
    const int lines = 5 + i % 40;
    for (int line = 0; line < lines; ++line) {
      text +=
          "export const value" + std::to_string(line) + " = " + std::to_string(i * line) + ";\n";
    }
    entries.push_back(testsupport::ZipFile(
        "assets/folder-" + std::to_string(i % 50) + "/file-" + std::to_string(i) + ".js", text));
  }
  return testsupport::BuildZip(entries);
}

struct ExtractionPlace {
  ExtractionPlace() : package(dir.WriteFile("package.zip", SmallFilesPackage())) {}
  std::string Fresh(int round) const { return dir.Join("out-" + std::to_string(round)); }

  testsupport::TempDir dir;
  const std::string package;
};

const ExtractionPlace& Place() {
  static const ExtractionPlace place;
  return place;
}

void Clear(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

void BM_Extract_Installer(benchmark::State& state) {
  const ExtractionPlace& place = Place();
  int round = 0;
  for (auto _ : state) {
    const std::string out = place.Fresh(round++);
    const util::Error err = kuv::ExtractZipArchive(place.package, out, {}, {});
    Check(!err, "extraction failed");
    state.PauseTiming();
    Clear(out);
    state.ResumeTiming();
  }
  state.counters["files"] = kSmallFiles;
}
BENCHMARK(BM_Extract_Installer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Extract_UnzipTool(benchmark::State& state) {
  if (!sysutil::LookPath("unzip", std::nullopt).ok()) {
    state.SkipWithError("the unzip tool is not installed");
    return;
  }
  const ExtractionPlace& place = Place();
  int round = 0;
  for (auto _ : state) {
    const std::string out = place.Fresh(round++);
    const sysutil::ProcessOutput run =
        sysutil::RunProcess("unzip", {"-q", "-o", place.package, "-d", out});
    Check(!run.error, "unzip failed");
    state.PauseTiming();
    Clear(out);
    state.ResumeTiming();
  }
  state.counters["files"] = kSmallFiles;
}
BENCHMARK(BM_Extract_UnzipTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// A signed package of about 10 MB: scripts that do not compress, the manifest and the
// icons in the middle of the archive.
std::string RemotePackage() {
  std::vector<testsupport::TestZipEntry> entries;
  for (int i = 0; i < kRemoteEntries; ++i) {
    if (i == kRemoteEntries / 2) {
      entries.push_back(testsupport::ZipFile(
          "manifest.json", R"({"manifest_version":"kuv-v1","name":"remote","version":"1",)"
                           R"("icons":{"48":"icons/48.png","128":"icons/128.png"}})"));
      entries.push_back(testsupport::ZipFile("icons/48.png", testsupport::RandomBytes(3000, 48)));
      entries.push_back(testsupport::ZipFile("icons/128.png", testsupport::RandomBytes(9000, 128)));
    }
    entries.push_back(
        testsupport::ZipFile("lib/module-" + std::to_string(i) + ".js",
                             testsupport::RandomBytes(20'000, static_cast<uint32_t>(i))));
  }
  return testsupport::SignedPackage(testsupport::TestKey::RSA(2048),
                                    testsupport::BuildZip(entries));
}

int64_t RangeBytes(const std::string& range, int64_t size) {
  // "bytes=a-b"
  const size_t equals = range.find('=');
  const size_t dash = range.find('-');
  if (equals == std::string::npos || dash == std::string::npos) return 0;
  const int64_t first = std::stoll(range.substr(equals + 1, dash - equals - 1));
  const int64_t last = std::min<int64_t>(std::stoll(range.substr(dash + 1)), size - 1);
  return last >= first ? last - first + 1 : 0;
}

void BM_RemoteMetadata(benchmark::State& state) {
  const std::string package = RemotePackage();
  testsupport::FakeHttpServer server;
  server.ServeBytes("/remote.kuv", package);
  testsupport::TempDir data;
  const auto analytics = testsupport::RecordingAnalytics::Create();
  kuv::ExtensionInstallerEnvironment environment;
  environment.directory_temp = data.Join("tmp");
  environment.directory_extensions = data.Join("extensions");
  environment.analytics = analytics->NewRootSession();

  double requests = 0;
  double bytes = 0;
  int round = 0;
  for (auto _ : state) {
    server.ClearRequests();
    auto installer =
        kuv::NewExtensionInstallerURL(environment, "benchinstaller" + std::to_string(round++ % 10),
                                      server.url() + "/remote.kuv", "", "", "", {"48", "128"});
    Check(installer.ok(), "installer");
    while ((*installer)->GetState().running)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    Check((*installer)->GetState().metadata, "metadata phase failed");
    state.PauseTiming();
    const auto recorded = server.requests();
    requests += static_cast<double>(recorded.size());
    for (const auto& request : recorded) {
      if (request.method != "GET") continue;
      bytes += request.HasHeader("Range")
                   ? static_cast<double>(
                         RangeBytes(request.Header("Range"), static_cast<int64_t>(package.size())))
                   : static_cast<double>(package.size());
    }
    (*installer)->Cancel();
    analytics->ClearCalls();
    state.ResumeTiming();
  }
  state.counters["requests"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
  state.counters["KB"] = benchmark::Counter(bytes / 1024, benchmark::Counter::kAvgIterations);
  state.counters["package_MB"] = static_cast<double>(package.size()) / (1 << 20);
}
BENCHMARK(BM_RemoteMetadata)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
