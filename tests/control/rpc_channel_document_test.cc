// docs/rpc-channel.md as whoever writes a platform reads it: its worked exchange, played
// frame by frame against the built program with the example it names installed, is what
// the program sends and answers, and the handshakes it says are refused are refused. A
// change of the document or of the channel that parts the two fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "http/http_test_client.h"
#include "kuv/records/library_manifest.h"
#include "markdown_blocks.h"
#include "support/platform_client.h"
#include "support/temp_dir.h"
#include "sysutil/launch_config.h"

#ifdef KUV_CONTROL_BINARY

namespace control {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

const char kDocument[] = KUV_SOURCE_DIR "/docs/rpc-channel.md";
const char kExample[] = KUV_SOURCE_DIR "/examples/tab-watcher";
const char kSection[] = "## A worked exchange";
// The id the document's exchange gives the example.
const char kExampleId[] = "mfgdjcpbhaklnoiemfgdjcpbhaklnoie";

constexpr std::chrono::seconds kStartLimit{20};
constexpr std::chrono::seconds kFrameLimit{5};
constexpr std::chrono::seconds kExitLimit{5};

// One frame of the exchange: sent by the platform, or by the program.
struct Frame {
  bool from_platform = false;
  std::string text;
};

// The lines that begin with "--> " (the platform sends) or "<-- " (the program sends);
// the others are the reader's.
std::vector<Frame> Frames(const std::string& block) {
  std::vector<Frame> frames;
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("--> ")) frames.push_back({true, line.substr(4)});
    if (line.starts_with("<-- ")) frames.push_back({false, line.substr(4)});
  }
  return frames;
}

TEST(RPCChannelDocumentTest, ShowsTheExampleAsItIs) {
  ExpectSectionShowsExample(kDocument, kSection, kExample);
}

class RPCChannelSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    // A machine with a real local agent would lead the process to the real store.
    if (std::filesystem::exists(sysutil::kAgentLockFile)) {
      GTEST_SKIP() << "a local agent runs on this machine";
    }
    std::filesystem::create_directories(dir_.Join("home"));
    std::filesystem::create_directories(work() + "/data");
    std::filesystem::copy(kExample, example(), std::filesystem::copy_options::recursive);
    // Installed in place, enabled, under the document's id.
    kuv::LibraryManifest library = kuv::NewLibraryManifest();
    kuv::LibraryManifestExtension entry;
    entry.state.id = kExampleId;
    entry.state.path = example();
    entry.state.enabled = true;
    entry.state.path_external = true;
    library.extensions.push_back(entry);
    ASSERT_FALSE(kuv::WriteLibraryManifest(library, work() + "/data"));
    const char* path = std::getenv("PATH");
    environment_ = {"HOME=" + dir_.Join("home"), std::string("PATH=") + (path ? path : "")};
  }

  std::string work() const { return dir_.Join("work"); }
  std::string example() const { return work() + "/tab-watcher"; }

  std::string Log() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(work() + "/data/logs")) {
      text += testsupport::ReadFile(entry.path().string());
    }
    return text;
  }

  testsupport::TempDir dir_;
  std::vector<std::string> environment_;
};

TEST_F(RPCChannelSessionTest, TheProgramSendsAndAnswersWhatTheExchangeShows) {
  const std::vector<std::string> blocks =
      FencedBlocks(Section(testsupport::ReadFile(kDocument), kSection), "text");
  ASSERT_EQ(blocks.size(), 1u) << "one exchange in \"" << kSection << "\"";
  const std::vector<Frame> frames = Frames(blocks.front());
  ASSERT_FALSE(frames.empty());
  EXPECT_THAT(blocks.front(), HasSubstr(kExampleId));

  ChildProcess program(KUV_CONTROL_BINARY, {}, work(), environment_, dir_.Join("stderr.txt"));
  const std::optional<std::string> address = program.ReadLine(kStartLimit);
  ASSERT_TRUE(address && address->starts_with("127.0.0.1:"))
      << testsupport::ReadFile(dir_.Join("stderr.txt"));
  const uint16_t port = static_cast<uint16_t>(std::stoi(address->substr(10)));

  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto options = [](std::optional<std::string> origin, std::optional<std::string> host) {
    testsupport::PlatformClientOptions options;
    options.origin = std::move(origin);
    options.host = std::move(host);
    return options;
  };
  // The handshakes the document says are refused: a foreign host, a foreign origin.
  for (const testsupport::PlatformClientOptions& refused :
       {options(std::nullopt, "example.com:" + std::to_string(port)),
        options("http://example.com", std::nullopt)}) {
    auto client = testsupport::PlatformClient::Connect(port, refused);
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().Message(), HasSubstr("403"));
  }
  // And one without a Host header.
  testsupport::HttpTestClient no_host(port);
  EXPECT_THAT(no_host.SendRaw("GET /v1/extension/rpc HTTP/1.1\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"),
              StartsWith("HTTP/1.1 400 Bad Request"));

  // Within the start's ten seconds, with the origin of the program's own address: the
  // first platform gets the notices of the start.
  auto platform = testsupport::PlatformClient::Connect(port, options("http://" + host, host));
  ASSERT_TRUE(platform.ok()) << platform.error().Message();
  std::string played;
  for (const Frame& frame : frames) {
    if (frame.from_platform) {
      (*platform)->SendText(frame.text);
      played += "--> " + frame.text + "\n";
      continue;
    }
    const std::optional<std::string> got = (*platform)->WaitForMessage(kFrameLimit);
    ASSERT_EQ(got, frame.text) << "after:\n" << played << "log:\n" << Log();
    played += "<-- " + frame.text + "\n";
  }
  EXPECT_TRUE((*platform)->ReceivedNothingFor(std::chrono::milliseconds(300))) << "after:\n"
                                                                               << played;
  // What the program logs of the exchange.
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr(std::string(kExampleId) + "/console: console.log: new tab:, Start"));
  EXPECT_THAT(log, HasSubstr("failed to process rpc request kuv.tabs.onCreated.dispatch from "
                             "127.0.0.1: no listener for receiver [nobody]"));
  EXPECT_THAT(log, Not(HasSubstr("kuv.example.unknown")));

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(kExitLimit), std::optional<int>(0));
}

}  // namespace
}  // namespace control

#endif  // KUV_CONTROL_BINARY
