/*
 * Tests saving event batches as files in a folder and uploading them from there. A typical test
 * saves batches under short identifiers, sets their modification times, and runs
 * BatchUploadDirectory with a RecordingUploader. It then compares the identifiers sent, the files
 * left behind and the error text. The identifier ties the two sides together: it goes into the
 * file through OneEvent and is read back from the uploaded batch through Identifier.
 */
#include "analytics/batch_files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "local_zone.h"
#include "support/temp_dir.h"

namespace analytics {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// The identifier is pasted into the JSON text without escaping, so it must hold no quotes or
// backslashes. Names of equal length give files of equal size, which the size limit tests build
// on.
RequestBatch OneEvent(const std::string& identifier) {
  return RequestBatch{{{"event", R"({"user_id":"u","identifier":")" + identifier + R"("})"}}};
}

std::string Identifier(const RequestBatch& batch) {
  const util::JsonValue value = util::ParseJSON(batch.batch.at(0).value).value();
  return value.Find("identifier")->AsString();
}

// Directory iteration has no defined order; the sorted set lets tests list the expected names in a
// fixed one.
std::set<std::string> Names(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Sets a file's modification time to `seconds` after the fixed test time.
void Touch(const std::string& path, int seconds) {
  // The system clock may count finer than seconds, so the cast makes the value fit tv_sec.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
      FixedTime().time_since_epoch() + std::chrono::seconds(seconds));
  const timespec times[2] = {{since_epoch.count(), 0}, {since_epoch.count(), 0}};
  // A failed ASSERT returns from this helper only; the calling test goes on with the failure
  // recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The messages of a pass's failures, one a member; none when it is no list.
std::vector<std::string> Failures(const util::Error& err) {
  std::vector<std::string> messages;
  if (const std::vector<util::Error>* members = util::FindListMembers(err)) {
    for (const util::Error& member : *members) messages.push_back(member.Message());
  }
  return messages;
}

// Records what a pass uploads and fails from the n-th upload on; without a store
// address, every upload fails before its batch is built.
struct RecordingUploader {
  // Holds successful uploads only, so its size is also the index of the next upload.
  std::vector<std::string> sent;
  // -1 never fails. With 1, the first upload passes because sent is empty, and the second fails
  // because sent.size() is 1. A refused batch is not recorded, so the size stays at 1 and later
  // uploads fail too.
  int fail_from = -1;
  bool address_known = true;
  int addresses_asked = 0;
  // Both callbacks capture `this`, so the recorder must stay in place for as long as the returned
  // uploader is in use.
  BatchUploader Get() {
    return {
        .destination = [this]() -> util::Result<std::string> {
          ++addresses_asked;
          if (!address_known) return util::NewError("failed to get web api url: agent away");
          return std::string("http://store");
        },
        .send = [this](const std::string& destination, const RequestBatch& batch) -> util::Error {
          EXPECT_EQ(destination, "http://store");
          if (fail_from >= 0 && static_cast<int>(sent.size()) >= fail_from) {
            return util::NewError("store away");
          }
          sent.push_back(Identifier(batch));
          return {};
        }};
  }
};

class BatchFilesTest : public testing::Test {
 protected:
  // Saves a batch whose event identifier is `name`, written `age` seconds after the
  // fixed time; returns its file name.
  std::string Save(const std::string& name, int age) {
    // Saving returns an error but no file name, so the new file is found by comparing the folder's
    // names before and after.
    const std::set<std::string> before = Names(dir_.path());
    // An error converts to true, so EXPECT_FALSE means success here and in the tests below.
    EXPECT_FALSE(BatchSaveToDirectory(dir_.path(), OneEvent(name), FixedTime()));
    std::string created;
    for (const std::string& file : Names(dir_.path())) {
      if (!before.contains(file)) created = file;
    }
    // The saves all use the same clock value and so differ only by a numeric suffix in their
    // names; the modification time set here gives each file its age.
    Touch(dir_.Join(created), age);
    return created;
  }

  testsupport::TempDir dir_;
};

TEST_F(BatchFilesTest, FileNamesFollowLocalTime) {
  EXPECT_EQ(BatchFileName(FixedTime()), "batch-2026-03-01-10-20-30.json");
  EXPECT_EQ(BatchFileName(FixedTime(), 3), "batch-2026-03-01-10-20-30-3.json");
  // POSIX offsets count westward: "KUV+9" is nine hours behind UTC, so 10:20:30 becomes 01:20:30.
  const ScopedLocalZone zone("KUV+9");
  EXPECT_EQ(BatchFileName(FixedTime()), "batch-2026-03-01-01-20-30.json");
}

TEST_F(BatchFilesTest, BatchesOfTheSameSecondAllKeepTheirFile) {
  for (const char* name : {"first", "second", "third"}) {
    ASSERT_FALSE(BatchSaveToDirectory(dir_.path(), OneEvent(name), FixedTime()));
  }
  // The first file has no suffix, yet it sorts last because '-' comes before '.' in byte order.
  EXPECT_THAT(Names(dir_.path()),
              ElementsAre("batch-2026-03-01-10-20-30-2.json", "batch-2026-03-01-10-20-30-3.json",
                          "batch-2026-03-01-10-20-30.json"));
  const std::string text = testsupport::ReadFile(dir_.Join("batch-2026-03-01-10-20-30.json"));
  EXPECT_EQ(text, R"({"batch":[{"type":"event","value":{"user_id":"u","identifier":"first"}}]})");
  struct stat info {};
  ASSERT_EQ(::stat(dir_.Join("batch-2026-03-01-10-20-30.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0100, 0100) << "written executable, as every file of the folder";

  // Saved within one second, they are still sent in the order they were written.
  RecordingUploader uploader;
  // Touch is not used here, so the modification times are real ones only moments apart. Sorting by
  // plain name would send second, third, first.
  EXPECT_FALSE(BatchUploadDirectory(dir_.path(), uploader.Get(), {}));
  EXPECT_THAT(uploader.sent, ElementsAre("first", "second", "third"));
  EXPECT_TRUE(Names(dir_.path()).empty());
}

TEST_F(BatchFilesTest, SaveIntoMissingFolderFails) {
  const util::Error err = BatchSaveToDirectory(dir_.Join("missing"), OneEvent("x"), FixedTime());
  // The path between the two checked parts lies in a temporary folder, so its text varies from run
  // to run.
  EXPECT_THAT(err.Message(), HasSubstr("failed to save file: open "));
  EXPECT_THAT(err.Message(), HasSubstr("no such file or directory"));
}

// The files are saved as newest, oldest, middle, so neither the order of saving nor that of the
// suffixes gives the expected result; only the modification times do.
TEST_F(BatchFilesTest, PassSendsOldestFirstAndSkipsTheSettingsFile) {
  Save("newest", 30);
  Save("oldest", 10);
  Save("middle", 20);
  // This is valid JSON but no batch. The pass must skip it without an error, unlike the stray
  // files in the tests below.
  dir_.WriteFile("config.json", R"({"enabled": true})");
  RecordingUploader uploader;
  EXPECT_FALSE(BatchUploadDirectory(dir_.path(), uploader.Get(), {}));
  EXPECT_THAT(uploader.sent, ElementsAre("oldest", "middle", "newest"));
  EXPECT_THAT(Names(dir_.path()), ElementsAre("config.json"));
}

TEST_F(BatchFilesTest, FirstFailedUploadEndsThePass) {
  const std::string sent = Save("a", 1);
  const std::string refused = Save("b", 2);
  const std::string waiting = Save("c", 3);
  RecordingUploader uploader;
  // Batch a goes through, b is refused and c is never tried.
  uploader.fail_from = 1;
  const util::Error err = BatchUploadDirectory(dir_.path(), uploader.Get(), {});
  EXPECT_EQ(err.Message(), "failed to upload file " + refused + ": store away");
  EXPECT_THAT(uploader.sent, ElementsAre("a"));
  // The sent file is deleted, while the refused one stays for a later pass. Their suffixes, -2 and
  // -3, put refused before waiting.
  EXPECT_THAT(Names(dir_.path()), ElementsAre(refused, waiting));
}

TEST_F(BatchFilesTest, FilesThatAreNoBatchStayAndThePassGoesOn) {
  dir_.WriteFile("notes.txt", "not a batch");
  // The strays are made older than the good batch, so the pass meets them first and must get past
  // them. Their ages also fix the order of the two failures.
  Touch(dir_.Join("notes.txt"), 1);
  std::filesystem::create_directory(dir_.Join("folder"));
  Touch(dir_.Join("folder"), 2);
  Save("good", 3);

  RecordingUploader uploader;
  const util::Error err = BatchUploadDirectory(dir_.path(), uploader.Get(), {});
  const std::vector<std::string> failures = Failures(err);
  ASSERT_EQ(failures.size(), 2u) << err.Message();
  EXPECT_TRUE(failures[0].starts_with("failed to unmarshal file notes.txt: "));
  // A directory can be opened for reading and fails only when read, hence "read" and not "open" in
  // the message.
  EXPECT_EQ(failures[1],
            "failed to read file folder: read " + dir_.Join("folder") + ": is a directory");
  // One failure per line.
  EXPECT_EQ(err.Message(), failures[0] + "\n" + failures[1]);
  EXPECT_THAT(uploader.sent, ElementsAre("good"));
  EXPECT_THAT(Names(dir_.path()), ElementsAre("folder", "notes.txt"));
}

TEST_F(BatchFilesTest, WithoutAStoreAddressThePassEndsAtTheFirstBatchAndStillNamesStrayFiles) {
  // This parses as JSON, but "batch" is an object instead of a list, so it fails as a batch.
  dir_.WriteFile("notes.txt", R"({"batch":{}})");
  Touch(dir_.Join("notes.txt"), 1);
  const std::string first = Save("a", 2);
  const std::string second = Save("b", 3);
  RecordingUploader uploader;
  uploader.address_known = false;
  const util::Error err = BatchUploadDirectory(dir_.path(), uploader.Get(), {});
  const std::vector<std::string> failures = Failures(err);
  ASSERT_EQ(failures.size(), 2u) << err.Message();
  EXPECT_TRUE(failures[0].starts_with("failed to unmarshal file notes.txt: "));
  EXPECT_EQ(failures[1],
            "failed to upload file " + first + ": failed to get web api url: agent away");
  // One question in all: neither the stray file nor the second batch led to another.
  EXPECT_EQ(uploader.addresses_asked, 1);
  EXPECT_THAT(uploader.sent, testing::IsEmpty());
  EXPECT_THAT(Names(dir_.path()), testing::UnorderedElementsAre(first, second, "notes.txt"));
}

TEST_F(BatchFilesTest, UnfinishedWritesAreNeverTakenForBatches) {
  // What a process ended mid-write leaves: cut-off copies under temporary names.
  dir_.WriteFile("batch-2026-03-01-10-20-30.json.tmp-1f2e", R"({"batch":[{"type":"ev)");
  dir_.WriteFile("config.json.tmp-3c4d", R"({"enab)");
  const std::string saved = Save("complete", 1);
  // Two leftovers and one finished batch make three; a temporary file left by the save itself
  // would be a fourth.
  EXPECT_THAT(Names(dir_.path()).size(), 3u) << "a save leaves no temporary file behind";

  RecordingUploader uploader;
  // Both leftovers hold cut-off JSON, so success here shows that they were passed over, not read
  // and reported.
  EXPECT_FALSE(BatchUploadDirectory(dir_.path(), uploader.Get(), {}));
  EXPECT_THAT(uploader.sent, ElementsAre("complete"));

  // The upload already deleted the finished batch, so an empty folder means that both leftovers
  // went, the one for the settings file included.
  BatchRemoveTemporaryFiles(dir_.path());
  EXPECT_THAT(Names(dir_.path()), testing::IsEmpty());
}

TEST_F(BatchFilesTest, PassEndsOnceItHasSentMoreThanItsShare) {
  const std::string first = Save("a", 1);
  Save("b", 2);
  const std::string third = Save("c", 3);
  // Measured before the pass, which deletes the file. If each file has 100 bytes, the limit is
  // 101: after a, 100 is not above it and b is sent; after b, 200 is, and the pass ends.
  const auto size = std::filesystem::file_size(dir_.Join(first));
  RecordingUploader uploader;
  // Two files pass the limit; the third waits for the next pass.
  EXPECT_FALSE(BatchUploadDirectory(dir_.path(), uploader.Get(),
                                    DirectoryPassLimits{.max_bytes = size + 1}));
  EXPECT_THAT(uploader.sent, ElementsAre("a", "b"));
  EXPECT_THAT(Names(dir_.path()), ElementsAre(third));

  // A pass whose time is up starts no file.
  EXPECT_FALSE(
      BatchUploadDirectory(dir_.path(), uploader.Get(),
                           DirectoryPassLimits{.deadline = std::chrono::steady_clock::now()}));
  EXPECT_THAT(uploader.sent, ElementsAre("a", "b"));
}

TEST_F(BatchFilesTest, SavedBatchesStayWithinTheirBoundOldestGoingFirst) {
  // Every batch of OneEvent with a one-letter name has the same size.
  const std::vector<std::string> saved = {Save("a", 1), Save("b", 2), Save("c", 3)};
  const uint64_t size = std::filesystem::file_size(dir_.Join(saved[0]));
  // Each of these two files alone is as large as the widest limit below. If they counted towards
  // the bound, even "room for all" would drop batches.
  dir_.WriteFile("config.json", std::string(4 * size, ' '));
  dir_.WriteFile("batch.json.tmp-9", std::string(4 * size, ' '));
  struct Case {
    const char* name;
    uint64_t max_bytes;
    int dropped;
    std::vector<std::string> sent;  // what stays, in upload order
  };
  // Taking 100 bytes a batch: a limit of 400 holds all four; 350 holds three, so a goes; 100 holds
  // only d, so three go. At 99 not even d fits, so d itself is the one dropped.
  const Case cases[] = {
      {"room for all", 4 * size, 0, {"a", "b", "c", "d"}},
      {"room for three", 3 * size + size / 2, 1, {"b", "c", "d"}},
      {"room for the new one only", size, 3, {"d"}},
      // What was saved before stays rather than make way for what cannot fit anyway.
      {"room for none", size - 1, 1, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saving and uploading both change the folder, so each case works on fresh copies of the
    // files.
    testsupport::TempDir dir;
    for (const char* file : {"config.json", "batch.json.tmp-9"}) {
      std::filesystem::copy_file(dir_.Join(file), dir.Join(file));
    }
    int age = 0;
    for (const std::string& file : saved) {
      std::filesystem::copy_file(dir_.Join(file), dir.Join(file));
      // The copies do not keep the modification times of their sources, so the ages 1, 2 and 3 are
      // set again.
      Touch(dir.Join(file), ++age);
    }
    // No case expects -1, so a count that was never written shows up as a failure.
    int dropped = -1;
    // An hour later the new batch gets a name of its own, batch-2026-03-01-11-20-30.json, without
    // a suffix.
    ASSERT_FALSE(BatchSaveToDirectory(dir.path(), OneEvent("d"),
                                      FixedTime() + std::chrono::hours(1), c.max_bytes, &dropped));
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_TRUE(std::filesystem::exists(dir.Join("config.json")));
    EXPECT_TRUE(std::filesystem::exists(dir.Join("batch.json.tmp-9")));
    RecordingUploader uploader;
    EXPECT_FALSE(BatchUploadDirectory(dir.path(), uploader.Get(), {}));
    EXPECT_EQ(uploader.sent, c.sent);
  }
}

TEST_F(BatchFilesTest, MissingFolderEndsThePass) {
  RecordingUploader uploader;
  const util::Error err = BatchUploadDirectory(dir_.Join("missing"), uploader.Get(), {});
  EXPECT_EQ(err.Message(),
            "failed to open: open " + dir_.Join("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace analytics
