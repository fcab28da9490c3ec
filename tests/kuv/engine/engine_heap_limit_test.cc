// An extension whose script allocates without end, with the built-in modules: several
// at once, and the full round of a stopped one (saved, enabled again, mended). The paths
// on which either limit stops a script are in engine_limit_test.cc. Where the engine
// still ended the process, the record it left disables that extension at the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jsengine/v8_oom_record.h"
#include "kuv/engine/extension.h"
#include "kuv/engine/memory_exhaustion_record.h"
#include "kuv/engine/stopped_extension_fixture.h"
#include "kuv/modules/builtin_modules.h"
#include "support/fifo.h"
#include "util/file.h"
#include "util/json.h"

namespace kuv::enginetest {
namespace {

constexpr size_t kTestHeapLimit = size_t{16} << 20;
constexpr const char* kLimitError =
    "scripts stopped: the extension reached its script heap limit of 16 MiB";
constexpr const char* kModules = R"({"console":{},"timers":{},"runtime":{}})";

class EngineHeapLimitTest : public StoppedExtensionTest {
 protected:
  void SetUp() override {
    StoppedExtensionTest::SetUp();
    options_.script_heap_limit = kTestHeapLimit;
  }
};

// Several hogs of different shapes reach their limits at about the same time: each ends
// disabled with the limit as its error, and the rest goes on.
TEST_F(EngineHeapLimitTest, FiveHogsAtOnceEndDisabled) {
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  const std::vector<const char*> scripts = {kMapHog, kSetHog, kDictionaryHog, kSparseFillHog,
                                            kMapHog};
  std::vector<TestExtension> extensions = {Ext("calm", kModules, {{"main.js", kCalmScript}})};
  for (size_t i = 0; i < scripts.size(); ++i) {
    extensions.push_back(Ext("hog" + std::to_string(i), kModules, {{"main.js", scripts[i]}}));
  }
  ASSERT_FALSE(Install(extensions));
  for (size_t i = 0; i < scripts.size(); ++i) {
    const std::string hog = "hog" + std::to_string(i);
    ASSERT_TRUE(WaitStopped(hog)) << hog << "\n" << Log();
    EXPECT_EQ(*engine_->ExtensionGetError(hog), kLimitError) << hog;
    EXPECT_FALSE(IsolateOf(hog)) << hog;
  }
  ExpectTheRestGoesOn(*platform);
}

// The full round: the hog is stopped, saved as disabled with its error, the platform
// hears of the disable; enabling it again runs it in a fresh isolate (and stops it again
// at the limit), and once its script is mended it runs on.
TEST_F(EngineHeapLimitTest, AStoppedHogIsSavedAndCanBeEnabledAgain) {
  StartEngine();
  auto platform = ConnectPlatform();
  ASSERT_TRUE(platform);
  const std::string hog_script = R"(
    console.log("hog started");
    var hog = [];
    setInterval(function () {
      for (var i = 0; i < 20; i++) hog.push(new Array(250000).fill(i));
    }, 1);
  )";
  ASSERT_FALSE(Install({Ext("calm", kModules, {{"main.js", kCalmScript}}),
                        Ext("hog", kModules, {{"main.js", hog_script}})}));
  ASSERT_TRUE(WaitStopped("hog")) << Log();
  EXPECT_EQ(*engine_->ExtensionGetError("hog"), kLimitError);

  bool notice = false;
  while (auto message = platform->WaitForJSON(2s)) {
    const util::JsonValue* method = message->Find("method");
    const util::JsonValue* params = message->Find("params");
    if (method == nullptr || params == nullptr) continue;
    const util::Result<std::string> encoded = util::EncodeJSON(*params);
    if (method->AsString() == "kuv.runtime.onDisable.dispatch" && encoded.ok() &&
        *encoded == R"(["hog"])") {
      notice = true;
      break;
    }
  }
  EXPECT_TRUE(notice) << "no onDisable notice for the hog";
  EXPECT_TRUE(WaitUntil([&] {
    const LibraryManifest library = ReadLibrary();
    const LibraryManifestExtension* saved = FindEntry(library, "hog");
    return saved != nullptr && !saved->state.enabled && saved->state.has_error;
  }));

  // Again: a fresh isolate, the same end, once the stopped script has unwound (an enable
  // meanwhile is refused).
  ASSERT_TRUE(WaitUntil([&] { return !engine_->ExtensionEnable("hog"); }));
  EXPECT_TRUE(WaitForLogCount("hog/console: console.log: hog started", 2));
  ASSERT_TRUE(WaitStopped("hog")) << Log();
  EXPECT_EQ(*engine_->ExtensionGetError("hog"), kLimitError);

  dir_.WriteFile("extensions/hog/main.js", R"(
    console.log("hog mended");
    setInterval(() => console.log("mended tick"), 5);
  )");
  ASSERT_FALSE(engine_->ExtensionReload("hog"));
  EXPECT_TRUE(WaitForLogCount("mended tick", 3));
  const util::Result<ExtensionState> state = engine_->ExtensionGetState("hog");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->enabled);
  EXPECT_FALSE(state->has_error);
  ExpectTheRestGoesOn(*platform);
}

// Where the engine still ended the process for memory, its handler left the record of
// the extension whose isolate ran out. The next start leaves that extension disabled,
// with an error that says why, and clears the record: one crash, never a loop.
TEST_F(EngineHeapLimitTest, TheExtensionThatEndedThePreviousRunStartsDisabled) {
  constexpr const char* kExhausted =
      "scripts stopped: the extension exhausted its memory and ended the previous run";
  WriteLibrary(
      {WriteExtension(Ext("calm", kModules, {{"main.js", kCalmScript}})),
       WriteExtension(Ext("hog", kModules, {{"main.js", "console.log('hog started');"}}))});
  const std::string path = MemoryExhaustionRecordPath(dir_.path());
  const std::string record = MemoryExhaustionRecord("hog");
  ASSERT_TRUE(jsengine::internal::WriteOomRecord(path.c_str(), record.data(), record.size()));
  StartEngine();

  ASSERT_FALSE(engine_->Reload());
  const util::Result<ExtensionState> state = engine_->ExtensionGetState("hog");
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->enabled);
  EXPECT_TRUE(state->has_error);
  EXPECT_EQ(*engine_->ExtensionGetError("hog"), kExhausted);
  EXPECT_TRUE(ReportedToAnalytics(kExhausted));
  EXPECT_GE(LogCount(std::string("extension hog: ") + kExhausted), 1u) << Log();
  const LibraryManifest library = ReadLibrary();
  const LibraryManifestExtension* saved = FindEntry(library, "hog");
  ASSERT_NE(saved, nullptr);
  EXPECT_FALSE(saved->state.enabled);
  EXPECT_TRUE(saved->state.has_error);
  EXPECT_FALSE(util::PathExists(path));
  EXPECT_TRUE(WaitForLogCount("calm tick", 1));

  // The start after: the record is gone, and the library keeps the hog disabled.
  ASSERT_FALSE(engine_->Reload());
  const util::Result<ExtensionState> again = engine_->ExtensionGetState("hog");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->enabled);
  EXPECT_EQ(LogCount("hog started"), 0u);

  // Enabled by the user, it runs again.
  ASSERT_FALSE(engine_->ExtensionEnable("hog"));
  EXPECT_TRUE(WaitForLogCount("hog started", 1));
}

// Whatever else is at the record's path is not taken on trust: it is removed at the
// start, with one warning that says what was found, so that the handler can write its
// record there next time, and nothing else changes.
struct UnusableRecordCase {
  const char* name;
  // Puts the thing at `path`.
  std::function<void(testsupport::TempDir& dir, const std::string& path)> make;
  // What the warning says was found.
  std::string found;
};

void PrintTo(const UnusableRecordCase& c, std::ostream* os) { *os << c.name; }

class UnusableRecordTest : public EngineHeapLimitTest,
                           public testing::WithParamInterface<UnusableRecordCase> {};

TEST_P(UnusableRecordTest, IsRemovedWithAWarning) {
  WriteLibrary({WriteExtension(Ext("calm", kModules, {{"main.js", kCalmScript}}))});
  const std::string path = MemoryExhaustionRecordPath(dir_.path());
  GetParam().make(dir_, path);
  std::unique_ptr<testsupport::Fifo> fifo;
  if (std::string(GetParam().name) == "AFifo") fifo = std::make_unique<testsupport::Fifo>(path);
  StartEngine();

  ASSERT_FALSE(engine_->Reload());
  struct stat info;
  EXPECT_NE(::lstat(path.c_str(), &info), 0) << "still there";
  EXPECT_EQ(LogCount("WARN  removed the memory exhaustion record " + path + ": it held " +
                     GetParam().found),
            1u)
      << Log();
  EXPECT_EQ(LogCount("failed to read the memory exhaustion record"), 0u);
  const util::Result<ExtensionState> calm = engine_->ExtensionGetState("calm");
  ASSERT_TRUE(calm.ok());
  EXPECT_TRUE(calm->enabled);
  EXPECT_FALSE(calm->has_error);
  if (fifo) {
    EXPECT_FALSE(fifo->released_a_reader()) << "the pipe was opened";
  }

  // The next start finds nothing, and says nothing.
  ASSERT_FALSE(engine_->Reload());
  EXPECT_EQ(LogCount("memory exhaustion record"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Records, UnusableRecordTest,
    testing::Values(
        UnusableRecordCase{.name = "AnUninstalledExtension",
                           .make =
                               [](testsupport::TempDir& dir, const std::string&) {
                                 dir.WriteFile(std::string(kMemoryExhaustionRecordFile),
                                               MemoryExhaustionRecord("gone"));
                               },
                           .found = "a record of extension gone, which is not installed"},
        UnusableRecordCase{.name = "AnEmptyFile",
                           .make =
                               [](testsupport::TempDir& dir, const std::string&) {
                                 dir.WriteFile(std::string(kMemoryExhaustionRecordFile), "");
                               },
                           .found = "an empty file"},
        UnusableRecordCase{.name = "RandomBytes",
                           .make =
                               [](testsupport::TempDir& dir, const std::string&) {
                                 dir.WriteFile(std::string(kMemoryExhaustionRecordFile),
                                               std::string("\x01\xff\x00 \"x", 6));
                               },
                           .found = R"(6 bytes that name no extension id: "\x01\xff\x00 \"x")"},
        UnusableRecordCase{.name = "TenMegabytesOfJunk",
                           .make =
                               [](testsupport::TempDir& dir, const std::string&) {
                                 dir.WriteFile(std::string(kMemoryExhaustionRecordFile),
                                               std::string(10 << 20, 'j'));
                               },
                           .found = "a file of 10485760 bytes, longer than any record"},
        UnusableRecordCase{.name = "ADirectory",
                           .make =
                               [](testsupport::TempDir& dir, const std::string&) {
                                 dir.WriteFile(std::string(kMemoryExhaustionRecordFile) + "/x",
                                               "calm\n");
                               },
                           .found = "a directory"},
        UnusableRecordCase{.name = "ASymbolicLink",
                           .make =
                               [](testsupport::TempDir& dir, const std::string& path) {
                                 dir.WriteFile("elsewhere", "calm\n");
                                 ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), path.c_str()),
                                           0);
                               },
                           .found = "a symbolic link"},
        // Made by the test body, which keeps it.
        UnusableRecordCase{.name = "AFifo",
                           .make = [](testsupport::TempDir&, const std::string&) {},
                           .found = "a named pipe"}),
    [](const testing::TestParamInfo<UnusableRecordCase>& info) {
      return std::string(info.param.name);
    });

// The handler never follows a link: a link at the record's path is left as it is, and
// what it points to unchanged.
TEST(OomRecordLinkTest, TheHandlerDoesNotFollowALink) {
  testsupport::TempDir dir;
  dir.WriteFile("target", "kept");
  const std::string path = dir.Join("record");
  ASSERT_EQ(::symlink(dir.Join("target").c_str(), path.c_str()), 0);
  EXPECT_FALSE(jsengine::internal::WriteOomRecord(path.c_str(), "x\n", 2));
  EXPECT_EQ(testsupport::ReadFile(dir.Join("target")), "kept");
}

}  // namespace
}  // namespace kuv::enginetest
