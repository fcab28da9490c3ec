// The record the engine's out-of-memory handler leaves just before the process ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "jsengine/v8_oom_record.h"
#include "support/temp_dir.h"

namespace jsengine_test {
namespace {

using jsengine::internal::WriteOomRecord;

TEST(OomRecordTest, WritesTheRecordInPlaceOfAnOlderOne) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("record");
  // The older text is longer than the new one, so a write that left the old tail in the file would
  // fail the exact comparison below.
  dir.WriteFile("record", "an older and longer record\n");
  const std::string record = "hog\n";
  ASSERT_TRUE(WriteOomRecord(path.c_str(), record.data(), record.size()));
  EXPECT_EQ(testsupport::ReadFile(path), "hog\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST(OomRecordTest, FailsWithoutAPlaceToWrite) {
  testsupport::TempDir dir;
  const std::string record = "hog\n";
  // Nothing here creates the directory "missing", so the first path has no parent to hold the
  // file; the second path is itself a directory, which cannot be written as a file.
  for (const std::string& path : {dir.Join("missing/record"), dir.path()}) {
    EXPECT_FALSE(WriteOomRecord(path.c_str(), record.data(), record.size())) << path;
  }
  // A null path must give false as well, not a crash.
  EXPECT_FALSE(WriteOomRecord(nullptr, record.data(), record.size()));
}

}  // namespace
}  // namespace jsengine_test
