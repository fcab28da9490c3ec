/*
 * Drives a recording analytics service through its handles and checks the list of calls it kept.
 * The first two tests flatten the recorded calls with Summarize and compare them with a whole
 * expected table, so order, count and stray records matter as much as content. Session ids are
 * handed out in creation order as session-1, session-2 and so on. The last test records from a
 * second thread while the test thread waits for a named event.
 */
#include "support/recording_analytics.h"

#include <gtest/gtest.h>

#include <thread>

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Kind = AnalyticsRecordKind;

// The fields that tell records apart, for readable table comparisons.
struct Summary {
  Kind kind;
  std::string operation, user_id, session_id, parent_session_id, identifier;
  bool ended;
  // Just the count is compared in the tables; values are looked up in the records themselves, as
  // with n and url below.
  std::size_t property_count;
  bool operator==(const Summary&) const = default;
};

// gtest finds this by argument-dependent lookup and prints the rows readably when two tables
// differ.
std::ostream& operator<<(std::ostream& out, const Summary& s) {
  return out << static_cast<int>(s.kind) << " " << s.operation << " user=" << s.user_id
             << " session=" << s.session_id << " parent=" << s.parent_session_id
             << " id=" << s.identifier << " ended=" << s.ended << " props=" << s.property_count;
}

std::vector<Summary> Summarize(const std::vector<AnalyticsCall>& calls) {
  std::vector<Summary> out;
  for (const AnalyticsCall& c : calls) {
    out.push_back({c.kind, c.operation, c.user_id, c.session_id, c.parent_session_id, c.identifier,
                   c.ended, c.properties.size()});
  }
  return out;
}

TEST(RecordingAnalyticsTest, HandlesRecordWhatTheServiceWouldQueue) {
  const auto service = RecordingAnalytics::Create();
  const auto user = service->Identify({"launcher-1", {{"os", "linux"}}});
  user->Event({"control.user.event", {}});
  const auto root = user->NewSession({"control.system.session", {{"a", 1}}});
  // Events name the session they were raised in as the parent and leave session_id empty, so this
  // one has parent session-1.
  root->Event({"control.kuv.engine.create", {{"b", true}}});
  const auto child = root->NewSession({"control.kuv.extension", {}});
  child->End();
  child->SetProperties({{"again", 1}});  // a handle stays usable after End
  // The ended session still serves as a parent: the new record is session-3 with parent session-2.
  const auto grandchild = child->NewSession({"control.kuv.installer", {}});
  user->SetProperties({{"x", 1}, {"y", 2}});

  const std::vector<Summary> expected = {
      {Kind::kIdentify, "Identify", "launcher-1", "", "", "", false, 1},
      {Kind::kEvent, "Event", "launcher-1", "", "", "control.user.event", false, 0},
      {Kind::kSession, "NewSession", "launcher-1", "session-1", "", "control.system.session", false,
       1},
      {Kind::kEvent, "Event", "launcher-1", "", "session-1", "control.kuv.engine.create", false, 1},
      {Kind::kSession, "NewSession", "launcher-1", "session-2", "session-1",
       "control.kuv.extension", false, 0},
      {Kind::kSession, "End", "launcher-1", "session-2", "session-1", "control.kuv.extension", true,
       0},
      {Kind::kSession, "SetProperties", "launcher-1", "session-2", "session-1",
       "control.kuv.extension", false, 1},
      {Kind::kSession, "NewSession", "launcher-1", "session-3", "session-2",
       "control.kuv.installer", false, 0},
      {Kind::kIdentify, "SetProperties", "launcher-1", "", "", "", false, 2},
  };
  EXPECT_EQ(Summarize(service->Calls()), expected);

  // Handles lead back to the same user and service.
  EXPECT_EQ(grandchild->GetUser(), child->GetUser());
  EXPECT_EQ(root->GetUser()->GetAnalytics(), service);
  EXPECT_EQ(service->EventsNamed("control.kuv.engine.create").size(), 1u);
  // Counts records, not distinct sessions: session-2 was recorded by NewSession, End and
  // SetProperties, which makes three.
  EXPECT_EQ(service->SessionsNamed("control.kuv.extension").size(), 3u);
}

TEST(RecordingAnalyticsTest, RemoteRecordsAreKeptAsPassed) {
  const auto service = RecordingAnalytics::Create();
  service->RemoteEvent(
      {"", "platform.event", "",
       analytics::ToRemoteProperties({{"n", util::JsonValue::NumberLiteral("1e2")}})});
  service->RemoteSession({"u", "s", "platform.session", true, "p", {}});
  service->SetEnabled(false);
  service->Close();

  const std::vector<Summary> expected = {
      {Kind::kEvent, "RemoteEvent", "", "", "", "platform.event", false, 1},
      {Kind::kSession, "RemoteSession", "u", "s", "p", "platform.session", true, 0},
      {Kind::kControl, "SetEnabled", "", "", "", "", false, 0},
      {Kind::kControl, "Close", "", "", "", "", false, 0},
  };
  EXPECT_EQ(Summarize(service->Calls()), expected);
  // The literal comes back as 1e2 and not as 100, so the number's text survives ToRemoteProperties
  // and the recording.
  EXPECT_EQ(service->Events()[0].properties.at("n").text(), "1e2");
  EXPECT_FALSE(service->enabled());
  EXPECT_EQ(service->close_count(), 1);
}

TEST(RecordingAnalyticsTest, WaitForEventSeesEventsFromOtherThreads) {
  const auto service = RecordingAnalytics::Create();
  const auto session = service->NewRootSession();
  EXPECT_FALSE(service->WaitForEvent("control.web.status.error", 1ms));

  // A hundred events with another name come first, so the wait has to look past records that do
  // not match.
  std::thread reporter([&] {
    for (int i = 0; i < 100; ++i) session->Event({"control.other", {}});
    session->Event({"control.web.status.error", {{"url", "/v1/status"}}});
  });
  const auto found = service->WaitForEvent("control.web.status.error", 10s);
  // Joined before the ASSERT, which returns from the test on failure; destroying a joinable
  // std::thread would end the process. It also completes the record, so the final count is 100 + 1
  // = 101.
  reporter.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->parent_session_id, "session-1");
  EXPECT_EQ(found->properties.at("url").AsString(), "/v1/status");
  EXPECT_EQ(service->Events().size(), 101u);
}

}  // namespace
}  // namespace testsupport
