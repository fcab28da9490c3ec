/*
 * Drives a service through its public handles against a fake store and checks the exact JSON it
 * uploads, the batch files it leaves on disk and the lines it logs. Records enter a queue through
 * user handles, session handles or the Remote calls; a report, set off by Flush, a tick, a large
 * queue, Close or turning uploads off, empties it into one batch with heartbeats and totals. A
 * batch that fails to go up becomes a file, which later reports send before their own. An upload
 * made by Flush is recorded by the time it returns; cases whose report runs on another thread wait
 * for the upload first.
 */
#include "analytics/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <regex>

#include "local_zone.h"
#include "service_fixture.h"
#include "support/text_count.h"
#include "util/json.h"
#include "util/path.h"

namespace analytics {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testsupport::CountOf;
using testsupport::Reply;

// This is the whole key and value pair, not just the time, so $T in an expected record stands
// where a member would stand.
constexpr char kTime[] = R"("time":"2026-03-01T10:20:30Z")";
// The name comes from the fixed clock, to the second, so a second batch saved in the same test
// needs a suffix to stay apart.
constexpr char kBatchFile[] = "batch-2026-03-01-10-20-30.json";

// Replaces each "$X" placeholder of `text` with its value.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  // Pairs are applied in order over the whole text, so a later placeholder would also be replaced
  // inside a value put in earlier. The ids, numbers and times passed together here contain none.
  for (const auto& [placeholder, value] : values) {
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // is not replaced again and the loop ends.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

// Six records are queued: identify, the session, two events, the child's start and the child's
// end. The child has ended before Flush, so only the outer session gets a heartbeat.
TEST_F(ServiceTest, BatchHoldsRecordsInQueueingOrderThenHeartbeatsAndTotals) {
  const auto service = Start();
  const auto user = service->Identify({"u1", {{"os", "linux"}}});
  const auto session = user->NewSession({"control.system.session", {{"n", 1}}});
  session->Event({"control.kuv.engine.create", {}});
  user->Event({"control.user.event", {{"k", "v"}}});
  const auto child = session->NewSession({"control.child", {}});
  child->End();
  service->Flush();

  const std::string s = SessionID(session);
  const std::string c = SessionID(child);
  // A version 4 UUID has a 4 at the head of its third group and 8, 9, a or b at the head of its
  // fourth, where the version and variant bits sit.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(s, uuid_v4)) << s;
  EXPECT_TRUE(std::regex_match(c, uuid_v4)) << c;
  EXPECT_NE(s, c);

  std::vector<SentEntry> want = {
      {"identify", R"({"user_id":"u1","properties":{"os":"linux"},$T})"},
      {"session", R"({"user_id":"u1","session_id":"$S","identifier":"control.system.session",)"
                  R"("properties":{"n":1},$T})"},
      {"event",
       R"({"user_id":"u1","identifier":"control.kuv.engine.create","parent_session_id":"$S",$T})"},
      {"event", R"({"user_id":"u1","identifier":"control.user.event","properties":{"k":"v"},$T})"},
      {"session",
       R"({"user_id":"u1","session_id":"$C","identifier":"control.child","parent_session_id":"$S",$T})"},
      {"session", R"({"user_id":"u1","session_id":"$C","identifier":"control.child","ended":true,)"
                  R"("parent_session_id":"$S",$T})"},
  };
  // The byte total is the sum of the record values alone, measured after the placeholders are
  // filled in. The type and the batch wrapper around each value are not counted.
  size_t queued_bytes = 0;
  for (SentEntry& entry : want) {
    entry.value = Fill(entry.value, {{"$S", s}, {"$C", c}, {"$T", kTime}});
    queued_bytes += entry.value.size();
  }
  // A heartbeat repeats the user, the session id and the identifier, but not the properties the
  // session was opened with, here n.
  const std::string heartbeat =
      Fill(R"({"user_id":"u1","session_id":"$S","identifier":"control.system.session",$T})",
           {{"$S", s}, {"$T", kTime}});
  // Totals travel as one more record of the session, with the two counters as its properties. The
  // count includes that record itself, so it grows at each report even when nothing new was
  // queued.
  const auto totals = [&](size_t bytes, size_t count) {
    return Fill(
        R"({"user_id":"u1","session_id":"$S","identifier":"control.system.session",)"
        R"("properties":{"analytics.send.bytes":$B,"analytics.send.count":$N},$T})",
        {{"$S", s}, {"$B", std::to_string(bytes)}, {"$N", std::to_string(count)}, {"$T", kTime}});
  };
  want.push_back({"session", heartbeat});
  // Six records and a heartbeat, plus one for the totals record itself.
  want.push_back({"session", totals(queued_bytes, 8)});

  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_THAT(Sent(0), ElementsAreArray(want));
  EXPECT_EQ(Uploads()[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(Uploads()[0].query, "");

  // The totals keep growing; heartbeats add no bytes.
  service->Flush();
  // The first report ended at 8; this one adds its heartbeat and its own totals record, which
  // makes 10. The unchanged byte figure shows that the earlier totals record was not added to it
  // either.
  EXPECT_THAT(Sent(1), ElementsAre(SentEntry{"session", heartbeat},
                                   SentEntry{"session", totals(queued_bytes, 10)}));
  EXPECT_THAT(FolderNames(), ElementsAre()) << "nothing saved, no settings written";
}

// Without an active session there is no heartbeat to fill a batch, so neither Flush nor the final
// report in Close may send or save an empty one.
TEST_F(ServiceTest, NothingQueuedAndNoSessionSendsAndWritesNothing) {
  const auto service = Start();
  service->Flush();
  service->Close();
  EXPECT_THAT(store_.requests(), IsEmpty());
  EXPECT_THAT(FolderNames(), IsEmpty());
}

TEST_F(ServiceTest, FailedBatchIsSavedThenSentFirstAndDeleted) {
  StoreAnswers(Reply::Json(500, R"({"message":"down"})"));
  const auto service = Start();
  const auto user = service->Identify({"u1", {}});
  service->Flush();
  user->Event({"second", {}});
  service->Flush();
  EXPECT_THAT(Log(), HasSubstr("ERROR analytics: failed to report analytics: request returned "
                               "status 500: 500 Internal Server Error"));
  // Two failures within one second keep two files.
  const std::string second_file = "batch-2026-03-01-10-20-30-2.json";
  // In name order the -2 file comes first, because '-' sorts before '.' in ASCII. By age it is the
  // other way round, so sending the oldest batch first cannot rest on a plain sort of the names.
  ASSERT_THAT(FolderNames(), ElementsAre(second_file, kBatchFile));
  const std::vector<testsupport::RecordedRequest> failed = Uploads();
  // Upload 0 is the first report's batch, upload 1 is the same batch read back from its file, and
  // upload 2 is the second report's new batch. That is why the files are compared with bodies 0
  // and 2.
  ASSERT_EQ(failed.size(), 3u) << "the second report tried one saved file, then its own batch";
  EXPECT_EQ(testsupport::ReadFile(folder() + "/" + kBatchFile), failed[0].body);
  EXPECT_EQ(testsupport::ReadFile(folder() + "/" + second_file), failed[2].body);
  EXPECT_THAT(Log(), HasSubstr("ERROR analytics: failed to upload past analytics: failed to "
                               "upload file " +
                               std::string(kBatchFile) + ": request returned status 500"));

  store_.ClearRequests();
  StoreAnswers(Reply::Json(200, "{}"));
  user->Event({"third", {}});
  service->Flush();
  const std::vector<testsupport::RecordedRequest> sent = Uploads();
  ASSERT_EQ(sent.size(), 3u);
  // The saved batches go up byte for byte as they were first tried, older one first, and the new
  // batch follows them. One report is enough to clear the whole backlog.
  EXPECT_EQ(sent[0].body, failed[0].body);
  EXPECT_EQ(sent[1].body, failed[2].body);
  EXPECT_THAT(Sent(2),
              ElementsAre(SentEntry{
                  "event", Fill(R"({"user_id":"u1","identifier":"third",$T})", {{"$T", kTime}})}));
  EXPECT_THAT(FolderNames(), IsEmpty());
}

TEST_F(ServiceTest, QueueingGoesOnWhileTheStoreHangs) {
  StoreAnswers(Reply::Json(200, "{}").WithDelay(std::chrono::milliseconds(3'000)));
  const auto service = Start();
  const auto user = service->Identify({"u1", {}});
  // Flush blocks until the store replies, so it runs on a thread of its own. The future is
  // declared after the service and so destroyed before it, and its destructor waits for the task;
  // an early return from ASSERT_TRUE therefore cannot leave Flush running on a destroyed service.
  std::future<void> report = std::async(std::launch::async, [&] { service->Flush(); });
  ASSERT_TRUE(WaitForUploads(1));
  // The report is waiting on the store; queueing must not wait behind it.
  for (int i = 0; i < 100; ++i) user->Event({"during.upload", {}});
  service->RemoteEvent({"", "platform.click", "", {}});
  // A zero wait only asks whether Flush is done. If it were, the calls above might have been held
  // up until the upload ended, and the test would prove nothing.
  EXPECT_EQ(report.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  report.get();

  StoreAnswers(Reply::Json(200, "{}"));
  service->Flush();
  const std::vector<SentEntry> second = Sent(1);
  // These are the 100 events and the remote one. Identify went up in the first batch, and without
  // a session there are no heartbeats or totals.
  EXPECT_EQ(second.size(), 101u);
  EXPECT_EQ(second.back().value,
            Fill(R"({"user_id":"u1","identifier":"platform.click",$T})", {{"$T", kTime}}));
}

TEST_F(ServiceTest, UploadsAreBoundedInTimeAndOneFailedFileEndsThePass) {
  // The limit must be set before Start, which builds the service from this config. The client then
  // gives up after 300 ms, while the store would take 30 seconds to answer.
  config_.store.timeout = std::chrono::milliseconds(300);
  StoreAnswers(Reply::Json(200, "{}").WithDelay(std::chrono::seconds(30)));
  const auto service = Start();
  const auto user = service->Identify({"u1", {}});
  service->Flush();
  user->Event({"second", {}});
  service->Flush();
  user->Event({"third", {}});
  service->Flush();
  EXPECT_THAT(Log(), HasSubstr("ERROR analytics: failed to report analytics: failed to perform "
                               "request: "));
  // Each report saves its own batch, which gives three files. Had the third report tried both
  // older files, it would have made three uploads and the total would be six instead of five.
  EXPECT_EQ(FolderNames().size(), 3u);
  // Each report after the first gave up on the oldest file and did not try the others.
  EXPECT_EQ(Uploads().size(), 1u + 2u + 2u);
}

TEST_F(ServiceTest, WithoutTheAgentEveryReportIsSaved) {
  // Without the lock file the service cannot find out where the store is, so the report fails
  // before any request is made. The batch must be saved all the same, as after a refused upload.
  agent_.RemoveLockFile();
  const auto service = Start();
  service->Identify({"u1", {}});
  service->Flush();
  EXPECT_THAT(Log(), HasSubstr("ERROR analytics: failed to report analytics: failed to get web "
                               "api url: failed to get staging mode: "));
  EXPECT_THAT(FolderNames(), ElementsAre(kBatchFile));
  EXPECT_THAT(store_.requests(), IsEmpty());
}

TEST_F(ServiceTest, WithoutTheAgentSavedBatchesStayWithinTheirBound) {
  agent_.RemoveLockFile();
  ServiceOptions options = Options();
  // Each saved batch takes a little over 100 bytes, so twelve of them would pass 1,000 and some
  // have to be dropped on the way.
  options.max_saved_batch_bytes = 1'000;
  const auto service = Start(options);
  const auto user = service->Identify({"u1", {}});
  for (int i = 0; i < 12; ++i) {
    user->Event({"event." + std::to_string(i), {}});
    service->Flush();
  }
  uint64_t total = 0;
  std::string newest;
  for (const std::string& name : FolderNames()) {
    total += std::filesystem::file_size(folder() + "/" + name);
    // The string gathers the text of every file still in the folder, not just the latest, so the
    // checks below ask whether an event survived in any of them.
    newest += testsupport::ReadFile(folder() + "/" + name);
  }
  EXPECT_LE(total, 1'000u);
  EXPECT_GT(total, 500u) << "the bound is used, not emptied";
  EXPECT_THAT(newest, HasSubstr(R"("identifier":"event.11")"));
  EXPECT_THAT(newest, testing::Not(HasSubstr(R"("identifier":"event.0")")));
  const std::regex warning(
      R"(WARN  analytics: dropped (\d+) saved batches, oldest first, to keep them within 1000 bytes)");
  int dropped = 0;
  const std::string log = Log();
  // One warning can stand for several files and several reports can warn, so the counts are added
  // up over the whole log.
  for (std::sregex_iterator it(log.begin(), log.end(), warning), end; it != end; ++it) {
    dropped += std::stoi((*it)[1].str());
  }
  // Each of the twelve reports saves one batch, which is then either still in the folder or
  // counted in a warning. A batch dropped without a log line would make the sum fall short.
  EXPECT_EQ(dropped + FolderNames().size(), 12u) << log;
}

TEST_F(ServiceTest, StrayFileIsReportedAtEveryReportAndKept) {
  dir_.WriteFile("analytics/notes.txt", "not a batch");
  const auto service = Start();
  // The session is left active so that the second Flush has a heartbeat and totals to send with an
  // empty queue. Both uploads must arrive: a file that does not parse fails the pass over saved
  // files, not the report's own batch.
  const auto session = service->Identify({"u1", {}})->NewSession({"control.system.session", {}});
  service->Flush();
  service->Flush();
  EXPECT_EQ(CountOf(Log(),
                    "ERROR analytics: failed to upload past analytics: failed to unmarshal "
                    "file notes.txt: "),
            2u);
  EXPECT_THAT(FolderNames(), ElementsAre("notes.txt"));
  EXPECT_EQ(Uploads().size(), 2u);
}

TEST_F(ServiceTest, SettingsFileDecidesUploadingAtStart) {
  struct Case {
    const char* content;  // nullptr: no file
    bool enabled;
    const char* logged;
  };
  // Uploading stays on when the file is missing or does not parse, and an error is logged. A file
  // that parses but lacks the enabled key turns it off without a message.
  const Case cases[] = {
      {nullptr, true,
       "ERROR failed to load analytics config: file does not exist: stat $F: no such file"},
      {R"({"enabled": true})", true, nullptr},
      {R"({"ENABLED": false})", false, nullptr},
      {"{}", false, nullptr},
      {"{broken", true, "ERROR failed to load analytics config: invalid json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no file");
    // The settings are read at start, so the folder is emptied and filled before Start. A settings
    // file left by the case before would decide this one.
    std::filesystem::remove_all(folder());
    if (c.content != nullptr) dir_.WriteFile("analytics/config.json", c.content);
    store_.ClearRequests();
    const auto service = Start();
    service->Identify({"u1", {}});
    service->Flush();
    EXPECT_EQ(Uploads().size(), c.enabled ? 1u : 0u);
    if (c.logged != nullptr) {
      // The log is not cleared between cases, so the text is looked for in everything written so
      // far. That works because the two rows that expect a message expect different ones.
      EXPECT_THAT(Log(), HasSubstr(Fill(c.logged, {{"$F", folder() + "/config.json"}})));
    }
    service->Close();
  }
}

TEST_F(ServiceTest, WhileDisabledReportsDropTheQueueButTotalsGrow) {
  dir_.WriteFile("analytics/config.json", "{}");
  const auto service = Start();
  const auto session = service->Identify({"u1", {}})->NewSession({"control.system.session", {}});
  // The report runs but discards its batch: nothing is uploaded and nothing is saved for later,
  // yet the counters move on as if it had been sent.
  service->Flush();
  EXPECT_THAT(store_.requests(), IsEmpty());
  EXPECT_THAT(FolderNames(), ElementsAre("config.json"));

  // Turning uploads on only writes the settings file. It makes no report of its own, so the next
  // upload comes from the Flush below.
  service->SetEnabled(true);
  EXPECT_THAT(store_.requests(), IsEmpty());
  EXPECT_EQ(testsupport::ReadFile(folder() + "/config.json"), "{\n    \"enabled\": true\n}");
  service->Flush();
  const std::vector<SentEntry> sent = Sent(0);
  ASSERT_EQ(sent.size(), 2u) << "only the heartbeat and the totals: the queue was dropped";
  // 2 records and a heartbeat while disabled, then a heartbeat; each report adds one.
  EXPECT_THAT(sent[1].value, HasSubstr(R"("analytics.send.count":6})"));
}

TEST_F(ServiceTest, TurningUploadsOffSendsWhatIsQueuedFirst) {
  const auto service = Start();
  const auto user = service->Identify({"u1", {}});
  // The call makes a report while uploading is still on and returns after it, so the upload can be
  // checked without waiting.
  service->SetEnabled(false);
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(Sent(0).size(), 1u);
  EXPECT_EQ(testsupport::ReadFile(folder() + "/config.json"), "{\n    \"enabled\": false\n}");

  // From here the queue is discarded by Flush, and a further call with the same value sends
  // nothing, so the number of uploads stays at one.
  user->Event({"dropped", {}});
  service->Flush();
  service->SetEnabled(false);
  EXPECT_EQ(Uploads().size(), 1u);
  std::filesystem::remove(folder() + "/config.json");
  service->SetEnabled(false);
  EXPECT_TRUE(std::filesystem::exists(folder() + "/config.json")) << "written on every call";
}

TEST_F(ServiceTest, LargeQueueIsReportedWithoutWaitingForTheTick) {
  const auto service = Start();
  const auto user = service->Identify({"u1", {}});
  // Each event encodes to a little over 63,000 bytes: 16 stay below 1 MiB, 17 pass it.
  const std::string filler(63'000, 'x');
  // The fillers alone take 1,008,000 bytes for 16 events and 1,071,000 for 17, on either side of
  // 1,048,576. The text around each filler would have to pass 2,500 bytes to upset this.
  for (int i = 0; i < 16; ++i) user->Event({"big", {{"filler", filler}}});
  EXPECT_THAT(store_.requests(), IsEmpty()) << "1 MiB is not passed yet";
  user->Event({"big", {{"filler", filler}}});
  ASSERT_TRUE(WaitForUploads(1));
  // The batch holds identify and the 17 events. There is no session, so no heartbeat or totals are
  // added.
  EXPECT_EQ(Sent(0).size(), 18u);
}

TEST_F(ServiceTest, TickerReportsActiveSessions) {
  ServiceOptions options = Options();
  options.report_interval = std::chrono::milliseconds(50);
  const auto service = Start(options);
  const auto session = service->Identify({"u1", {}})->NewSession({"control.system.session", {}});
  // A tick may fall between Identify and NewSession and spread their two records over the first
  // two uploads. The third upload is the first that can hold neither, so that is the one examined.
  ASSERT_TRUE(WaitForUploads(3));
  service->Close();
  // Once the records are out, each tick sends the heartbeat and the totals.
  const std::vector<SentEntry> later = Sent(2);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_THAT(later[0].value, HasSubstr(R"("session_id":")" + SessionID(session)));
}

TEST_F(ServiceTest, CloseReportsOnceAndCanBeCalledAgain) {
  ServiceOptions options = Options();
  options.report_interval = std::chrono::milliseconds(20);
  const auto service = Start(options);
  const auto session = service->Identify({"u1", {}})->NewSession({"control.system.session", {}});
  session->End();
  service->Close();
  // Ticks may have sent some of the records before Close did, so the number of uploads is not
  // fixed. The last entry is: once the session has ended, no heartbeat or totals can follow its
  // end record.
  const size_t after_close = Uploads().size();
  ASSERT_GE(after_close, 1u);
  EXPECT_THAT(Sent(after_close - 1).back().value, HasSubstr(R"("ended":true)"));
  service->Close();
  // With nothing active, no later report has anything to send.
  EXPECT_EQ(Uploads().size(), after_close);
}

TEST_F(ServiceTest, NoReportOutlivesCloseOrTheService) {
  ServiceOptions options = Options();
  options.report_interval = std::chrono::milliseconds(10);
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "Close" : "last reference dropped");
    store_.ClearRequests();
    // The reply takes 300 ms against a tick of 10 ms, so the report is still in flight when the
    // service is closed or released.
    StoreAnswers(Reply::Json(200, "{}").WithDelay(std::chrono::milliseconds(300)));
    auto service = Start(options);
    auto session = service->Identify({"u1", {}})->NewSession({"control.system.session", {}});
    // A tick's report is waiting on the store while the service goes away.
    ASSERT_TRUE(WaitForUploads(1));
    if (close) {
      service->Close();
    } else {
      // The session handle goes first, so that resetting the service drops the last reference the
      // test holds.
      session.reset();
      service.reset();
    }
    const size_t at_end = Uploads().size();
    // Close waits for the tick's report, then makes its own.
    if (close) {
      EXPECT_GE(at_end, 2u);
    }
    // The session is still active, so a loop left running would upload every 10 ms.
    EXPECT_FALSE(store_.WaitForRequests(at_end + 1, std::chrono::milliseconds(200)));
  }
}

TEST_F(ServiceTest, CloseEndsInTimeWhateverTheStoreDoesAndLosesNothing) {
  // A store that takes the connection and never answers, far beyond its own limits.
  config_.store.timeout = std::chrono::minutes(10);
  StoreAnswers(Reply::Json(200, "{}").WithDelay(std::chrono::minutes(10)));
  ServiceOptions options = Options();
  options.report_interval = std::chrono::milliseconds(20);
  // This limit has to end all the waiting in Close, since the store's own timeout is ten minutes.
  // The check below allows two seconds, five times the limit, which leaves room for a slow
  // machine.
  options.close_time_limit = std::chrono::milliseconds(400);
  const auto service = Start(options);
  const auto user = service->Identify({"u1", {}});
  user->Event({"before.tick", {}});
  // The tick's report is waiting on the store when the process shuts down.
  ASSERT_TRUE(WaitForUploads(1));
  user->Event({"after.tick", {}});

  const auto start = std::chrono::steady_clock::now();
  service->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Both reports stay in the folder for the next run.
  std::string saved;
  for (const std::string& name : FolderNames()) {
    EXPECT_THAT(name, testing::StartsWith("batch-"));
    saved += testsupport::ReadFile(util::JoinPath(folder(), name));
  }
  EXPECT_EQ(FolderNames().size(), 2u);
  // One file comes from the tick's abandoned report and one from the report made by Close. The
  // tick may have come before the first event was queued, so the events are looked for in the
  // joined text, not in a particular file.
  for (const char* identifier : {"before.tick", "after.tick"}) {
    EXPECT_THAT(saved, HasSubstr(identifier));
  }
  EXPECT_THAT(saved, HasSubstr(R"("user_id":"u1")"));
}

TEST_F(ServiceTest, RemoteRecordsTakeTheCurrentUserAndFirstSession) {
  const auto service = Start();
  // Nobody has been identified yet, so the empty user id cannot be filled in. Each of the three
  // records logs an error but is still queued, with user_id empty.
  service->RemoteEvent({"", "platform.early", "", {}});
  service->RemoteIdentify({"", {}});
  // This session arrives already ended, so it never becomes active and gets no heartbeat later.
  service->RemoteSession({"", "r0", "platform.early", true, "", {}});
  for (const char* what : {"event", "identify", "session"}) {
    EXPECT_THAT(Log(),
                HasSubstr(std::string("ERROR analytics: no current user for processing ") + what));
  }

  const auto first = service->Identify({"u1", {}})->NewSession({"control.system.session", {}});
  const std::string s = SessionID(first);
  service->RemoteEvent({"", "platform.click", "",
                        ToRemoteProperties({{"n", util::JsonValue::NumberLiteral("1e2")}})});
  // Values that came with the record win: u2 and p go up as they are, while the empty fields of
  // its neighbours are filled with u1 and the first session's id.
  service->RemoteEvent({"u2", "platform.own", "p", {}});
  service->RemoteSession({"", "r1", "platform.window", false, "", {}});
  service->Flush();
  const std::vector<SentEntry> sent = Sent(0);
  // Entries 0 to 2 are the early records, 3 and 4 identify and the session, 5 to 7 the remote
  // records, 8 and 9 the heartbeats and 10 the totals. The slices below depend on these positions.
  ASSERT_EQ(sent.size(), 11u);
  const std::vector<SentEntry> early(sent.begin(), sent.begin() + 3);
  EXPECT_THAT(
      early,
      ElementsAre(SentEntry{"event", Fill(R"({"user_id":"","identifier":"platform.early",$T})",
                                          {{"$T", kTime}})},
                  SentEntry{"identify", Fill(R"({"user_id":"",$T})", {{"$T", kTime}})},
                  SentEntry{"session", Fill(R"({"user_id":"","session_id":"r0","identifier":)"
                                            R"("platform.early","ended":true,$T})",
                                            {{"$T", kTime}})}));
  const std::vector<SentEntry> remote(sent.begin() + 5, sent.begin() + 8);
  EXPECT_THAT(
      remote,
      ElementsAre(SentEntry{"event", Fill(R"({"user_id":"u1","identifier":"platform.click",)"
                                          R"("parent_session_id":"$S","properties":{"n":1e2},$T})",
                                          {{"$S", s}, {"$T", kTime}})},
                  SentEntry{"event", Fill(R"({"user_id":"u2","identifier":"platform.own",)"
                                          R"("parent_session_id":"p",$T})",
                                          {{"$T", kTime}})},
                  SentEntry{"session", Fill(R"({"user_id":"u1","session_id":"r1","identifier":)"
                                            R"("platform.window","parent_session_id":"$S",$T})",
                                            {{"$S", s}, {"$T", kTime}})}));
  // Heartbeats for both active sessions, then the totals of the first.
  EXPECT_THAT(sent[8].value + sent[9].value, HasSubstr(R"("session_id":"r1")"));
  EXPECT_THAT(sent[10].value, HasSubstr(R"("session_id":")" + s));

  service->RemoteSession({"", "r1", "platform.window", true, "", {}});
  service->Flush();
  EXPECT_EQ(Sent(1).size(), 3u) << "the end of r1, the heartbeat of the first, the totals";
  service->RemoteSession({"", "r1", "platform.window", false, "", {}});
  service->Flush();
  // The four are the reopening record, a heartbeat for each of the two sessions and the totals.
  EXPECT_EQ(Sent(2).size(), 4u) << "r1 is active again";
}

// The platform's properties are kept as the text they came in, nested values too; what
// goes up is UTF-8 throughout: a byte that is not becomes U+FFFD wherever it stands, as
// in a string property of the top level.
TEST_F(ServiceTest, PlatformPropertiesGoUpAsValidUtf8) {
  const auto service = Start();
  service->Identify({"u1", {}});
  // The bytes FF and FE occur nowhere in UTF-8, and C3 opens a two-byte character that the closing
  // quote cuts short. They stand in a top-level string, a nested string and a nested key, while
  // "fine" holds a valid character that must come through unchanged.
  const std::string body =
      "{\"identifier\":\"platform.bytes\",\"properties\":"
      "{\"top\":\"\xff\",\"list\":[\"\xff\",{\"k\xfe\":\"a\xc3\"}],\"fine\":[\"\u00e9\"]}}";
  RemoteEvent event;
  const util::Result<util::JsonValue> parsed = util::ParseJSON(body, JsonShapeOf(&event));
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  // DecodeJSON returns an error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(DecodeJSON(*parsed, &event));
  service->RemoteEvent(event);
  service->Flush();
  const std::vector<testsupport::RecordedRequest> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(uploads[0].body,
              HasSubstr("\"properties\":{\"fine\":[\"\u00e9\"],"
                        "\"list\":[\"\ufffd\",{\"k\ufffd\":\"a\ufffd\"}],\"top\":\"\ufffd\"}"));
  // C3 cannot be searched for in the same way, because the valid character under "fine" starts
  // with that byte too.
  EXPECT_EQ(uploads[0].body.find_first_of("\xfe\xff"), std::string::npos);
}

TEST_F(ServiceTest, FirstSessionMovesOnOnlyAfterItEnds) {
  const auto service = Start();
  const auto user = service->Identify({"u1", {}});
  const auto first = user->NewSession({"first", {}});
  const auto second = user->NewSession({"second", {}});
  first->End();
  service->Flush();
  // The end, then one heartbeat for the session still active; no totals without a first.
  std::vector<SentEntry> sent = Sent(0);
  // The five are identify, two sessions, the end of the first and a heartbeat for the second. The
  // second was opened while the first place was taken and does not move up by itself, so there is
  // no session to carry totals.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_THAT(sent.back().value, HasSubstr(R"("identifier":"second",)"));
  EXPECT_THAT(sent.back().value, testing::Not(HasSubstr("analytics.send")));

  // Updating an ended session makes it active again, and the first one.
  first->SetProperties({{"again", true}});
  // The third session is opened after the first place has been filled again, so the totals must
  // stay with the revived session.
  const auto third = user->NewSession({"third", {}});
  service->Flush();
  sent = Sent(1);
  // Two records, the update and the new session, are followed by three heartbeats and the totals.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_THAT(sent.back().value, HasSubstr(R"("session_id":")" + SessionID(first)));
  EXPECT_THAT(sent.back().value, HasSubstr(R"("analytics.send.count":)"));
}

TEST_F(ServiceTest, PropertyThatCannotBeEncodedIsLeftOut) {
  const auto service = Start();
  // NaN has no JSON form. It costs the record that one property; the rest still goes up.
  service->Identify({"u1", {{"bad", util::JsonValue(std::nan(""))}, {"good", 1}}});
  service->Flush();
  EXPECT_THAT(Log(), HasSubstr("ERROR analytics: failed to marshal property bad: "));
  EXPECT_THAT(
      Sent(0),
      ElementsAre(SentEntry{
          "identify", Fill(R"({"user_id":"u1","properties":{"good":1},$T})", {{"$T", kTime}})}));
}

TEST_F(ServiceTest, FolderThatCannotBeMadeIsLoggedAndReportsGoOn) {
  dir_.WriteFile("blocker", "a file where the folder's parent should be");
  // A regular file stands where the parent folder should be, so neither the folder nor a batch or
  // settings file can be created below it. NewService is called directly to pass this path.
  const auto service = NewService(logger_, config_, dir_.Join("blocker/analytics"), Options());
  // The refusal makes the report try to save its batch, which is what leads to the third error
  // checked below.
  StoreAnswers(Reply::Status(503));
  service->Identify({"u1", {}});
  service->Flush();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("ERROR failed to create analytics directory " +
                             dir_.Join("blocker/analytics") + ": mkdir "));
  EXPECT_THAT(log, HasSubstr("ERROR analytics: failed to upload past analytics: failed to open: "));
  EXPECT_THAT(log, HasSubstr("ERROR analytics: failed to save analytics: failed to save file: "));
  service->SetEnabled(true);
  EXPECT_THAT(Log(), HasSubstr("ERROR failed to save analytics config: failed to save analytics "
                               "config: "));
}

}  // namespace
}  // namespace analytics
