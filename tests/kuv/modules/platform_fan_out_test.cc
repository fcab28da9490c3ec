// An extension with two scripts that both have a module hears the platform in each of
// them, in load order, and answers the platform once: events and messages reach every
// script's listeners, while queries, reloads and log lines are the extension's and are
// done once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "jsengine/function_callback_info.h"
#include "jsengine/value.h"
#include "kuv/modules/builtin_tabs_mod.h"
#include "kuv/modules/builtin_websessions_mod.h"
#include "kuv/modules/builtin_webviews_mod.h"
#include "kuv/modules/builtin_windows_mod.h"
#include "module_fixture.h"

namespace kuv {
namespace {

using testing::Return;

// Two scripts of the extension "ext", "a" loaded before "b", each with a global
// `record(text)` that adds "<script> <text>" to one list the test reads.
class PlatformFanOutTest : public BuiltinModuleTest {
 protected:
  void SetUp() override {
    BuiltinModuleTest::SetUp();
    b_ = NewScript("ext");
    InstallRecord(script_, "a");
    InstallRecord(b_, "b");
  }

  void InstallRecord(const TestScript& script, const std::string& name) {
    InstallGlobal(script, "record", [this, name](jsengine::FunctionCallbackInfo& info) {
      util::Result<jsengine::ValuePtr> text = info.GetForThisCall(0);
      if (!text.ok()) return;
      std::lock_guard lock(mu_);
      recorded_.push_back(name + " " + (*text)->AsString());
    });
  }

  // Waits for `count` records, then a little longer for any further one.
  std::vector<std::string> Recorded(std::size_t count) {
    WaitUntil([&] {
      std::lock_guard lock(mu_);
      return recorded_.size() >= count;
    });
    client_->ReceivedNothingFor(100ms);
    std::lock_guard lock(mu_);
    return std::exchange(recorded_, {});
  }

  TestScript b_;
  std::mutex mu_;
  std::vector<std::string> recorded_;
};

struct EventFamily {
  std::string name;
  std::string module;
  std::vector<std::string> events;
  // The second script's module is unloaded before the events come.
  bool second_unloaded = false;
};

std::ostream& operator<<(std::ostream& out, const EventFamily& family) {
  return out << family.name;
}

std::vector<std::string> EventsOf(const ForwardedModuleTable& table) {
  return std::vector<std::string>(table.events.begin(), table.events.end());
}

class PlatformEventFanOutTest : public PlatformFanOutTest,
                                public testing::WithParamInterface<EventFamily> {};

TEST_P(PlatformEventFanOutTest, EveryEventReachesEveryScriptWithTheModuleInLoadOrder) {
  const EventFamily& family = GetParam();
  Load(script_, family.module);
  const std::shared_ptr<IModuleInstance> second = Load(b_, family.module);
  std::string names;
  for (const std::string& event : family.events)
    names += (names.empty() ? "'" : ",'") + event + "'";
  const std::string listen = "for (const e of [" + names + "]) kuv." + family.module +
                             "[e].addListener((...args) => record(e + ' ' + "
                             "JSON.stringify(args)));";
  ASSERT_EQ(Eval(script_, listen), "undefined");
  ASSERT_EQ(Eval(b_, listen), "undefined");
  if (family.second_unloaded) Unload(second);

  std::vector<std::string> expected;
  for (std::size_t i = 0; i < family.events.size(); ++i) {
    const std::string& event = family.events[i];
    const std::string n = std::to_string(i);
    client_->SendText(R"({"method":"kuv.)" + family.module + "." + event +
                      R"(.dispatch","params":["ext",{"n":)" + n + R"(}],"id":")" + n + "\"}");
    expected.push_back("a " + event + R"( [{"n":)" + n + "}]");
    if (!family.second_unloaded) expected.push_back("b " + event + R"( [{"n":)" + n + "}]");
  }
  EXPECT_EQ(Recorded(expected.size()), expected);
  // Listeners that succeed are not answered.
  EXPECT_TRUE(client_->ReceivedNothingFor(100ms));
}

INSTANTIATE_TEST_SUITE_P(
    Modules, PlatformEventFanOutTest,
    testing::Values(
        EventFamily{"runtime", "runtime", {"onExtensionClick", "onMessage"}},
        EventFamily{"tabs", "tabs", EventsOf(TabsModuleTable())},
        EventFamily{"windows", "windows", EventsOf(WindowsModuleTable())},
        EventFamily{"webviews", "webviews", EventsOf(WebviewsModuleTable())},
        EventFamily{"websessions", "websessions", EventsOf(WebsessionsModuleTable())},
        // The script loaded last goes; the first still hears.
        EventFamily{"tabs_second_unloaded", "tabs", EventsOf(TabsModuleTable()), true},
        EventFamily{"runtime_second_unloaded", "runtime", {"onExtensionClick", "onMessage"}, true}),
    [](const testing::TestParamInfo<EventFamily>& info) { return info.param.name; });

// Failing listeners of both scripts are joined into the one answer, in load order.
TEST_F(PlatformFanOutTest, FailuresOfEveryScriptAreJoinedInOneAnswer) {
  Load(script_, "tabs");
  Load(b_, "tabs");
  Eval(script_, "kuv.tabs.onCreated.addListener(() => { throw new Error('in a'); });");
  Eval(b_, "kuv.tabs.onCreated.addListener(() => { throw new Error('in b'); });");
  client_->SendText(R"({"method":"kuv.tabs.onCreated.dispatch","params":["ext"],"id":"7"})");
  const std::optional<util::JsonValue> answer = client_->WaitForJSON(5s);
  ASSERT_TRUE(answer);
  const std::string message = answer->Find("error")->Find("message")->AsString();
  EXPECT_THAT(message, testing::MatchesRegex(R"(\[.*Error: in a, .*Error: in b\])")) << message;
  EXPECT_EQ(Encode(*answer->Find("id")), R"("7")");
  EXPECT_TRUE(client_->ReceivedNothingFor(100ms));
}

// What a platform asks of the extension as a whole is done once, by its first script,
// and answered once; a message reaches both scripts' listeners after one notice.
TEST_F(PlatformFanOutTest, ExtensionWideRequestsAreDoneAndAnsweredOnce) {
  const ExtensionManifest manifest = ManifestWith("runtime", {"reload"});
  for (const TestScript* script : {&script_, &b_}) {
    Load(*script, "runtime", manifest);
    Load(*script, "console", manifest);
  }
  EXPECT_CALL(engine_, ExtensionGetManifest("ext"))
      .WillOnce([](const std::string&) -> util::Result<ExtensionManifest> {
        ExtensionManifest named;
        named.name = "Named";
        return named;
      });
  EXPECT_CALL(engine_, ExtensionGetUpdates("ext", 1, 0)).WillOnce(Return(Page<ExtensionUpdate>{}));
  std::atomic<int> reloads{0};
  EXPECT_CALL(engine_, ExtensionReload("ext")).WillOnce([&](const std::string&) {
    ++reloads;
    return util::Error();
  });

  struct Case {
    const char* request;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {R"({"method":"kuv.runtime.getManifest","params":["ext"],"id":"1"})",
       {R"({"result":{"manifest_version":"","version":"","name":"Named"},"id":"1"})"}},
      {R"({"method":"kuv.runtime.requestUpdateCheck","params":["ext"],"id":"2"})",
       {R"({"result":{"status":"no_update"},"id":"2"})"}},
      {R"({"method":"kuv.runtime.getPlatformInfo","params":["ext"],"id":"3"})",
       {R"({"result":{"os":"linux","arch":"x86-64"},"id":"3"})"}},
      {R"({"method":"kuv.runtime.reload","params":["ext"],"id":"4"})", {}},
      {R"({"method":"console.log","params":["ext","hi"],"id":"5"})",
       {R"({"method":"console.log","params":["ext","hi"]})"}},
      {R"({"method":"kuv.runtime.sendMessage","params":["ext"],"id":"6"})",
       {R"({"error":{"code":2,"message":"not enough arguments","data":{}},"id":"6"})"}},
      {R"({"method":"kuv.runtime.sendMessage","params":["ext","m"],"id":"7"})",
       {R"({"method":"kuv.runtime.onMessage.dispatch","params":["ext",{"extension":"ext"},"m"]})"}},
      {R"({"method":"kuv.runtime.onExtensionClick.dispatch","params":["ext",1],"id":"8"})", {}},
  };
  for (const TestScript* script : {&script_, &b_}) {
    Eval(*script,
         "kuv.runtime.onMessage.addListener((from, m) => record('message ' + m));"
         "kuv.runtime.onExtensionClick.addListener(n => record('click ' + n));");
  }
  for (const Case& c : cases) {
    client_->SendText(c.request);
    for (const std::string& frame : c.frames) {
      const std::optional<std::string> got = client_->WaitForMessage(5s);
      ASSERT_TRUE(got) << c.request;
      EXPECT_EQ(*got, frame) << c.request;
    }
    EXPECT_TRUE(client_->ReceivedNothingFor(150ms)) << c.request;
  }
  EXPECT_EQ(Recorded(4),
            (std::vector<std::string>{"a message m", "b message m", "a click 1", "b click 1"}));
  EXPECT_TRUE(WaitUntil([&] { return reloads == 1; }));
  EXPECT_EQ(analytics_->EventsNamed("control.kuv.runtime.extension_click").size(), 1u);
  EXPECT_EQ(LogCount("ext/console: console.log: \"hi\"\n"), 1u) << Log();
}

}  // namespace
}  // namespace kuv
