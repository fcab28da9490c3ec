/*
 * Reads and saves launch.json in a temporary data directory and checks the values, the saved text
 * and the error prefixes. A save through SetLaunchID or SetLaunchToken starts from the current
 * file, changes one field and writes the whole back, so keys it does not know survive and a file
 * it cannot parse is left alone. The fixture writes the file directly to set a starting state and
 * reads it back as raw text or as mode bits.
 */
#include "sysutil/launch_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace sysutil {
namespace {

class LaunchJSONTest : public testing::Test {
 protected:
  LaunchJSONTest() { config_.data_directory = dir_.path(); }

  std::string Path() const { return dir_.Join("launch.json"); }
  void Write(const std::string& content) { dir_.WriteFile("launch.json", content); }
  std::string Read() const { return testsupport::ReadFile(Path()); }
  mode_t Mode() const {
    struct stat info {};
    EXPECT_EQ(::stat(Path().c_str(), &info), 0);
    // Drops the file type bits and leaves the permissions, so the result compares with 0600.
    return info.st_mode & 0777;
  }

  testsupport::TempDir dir_;
  LaunchConfig config_;
};

TEST_F(LaunchJSONTest, ReadsEveryKeyWithoutRegardToCase) {
  Write(R"({"ID":"abc","platform":"linux-x64-apt","Channel":"beta","version":"1.2.3",
            "location":"/opt/kuv","executable":"/opt/kuv/kuv","staging":true,"token":"t0k",
            "future":{"x":1}})");
  util::Result<LaunchJSON> launch = GetLaunchJSON(config_);
  ASSERT_TRUE(launch.ok()) << launch.error().Message();
  EXPECT_EQ(launch->id, "abc");
  EXPECT_EQ(launch->platform, "linux-x64-apt");
  EXPECT_EQ(launch->channel, "beta");
  EXPECT_EQ(launch->version, "1.2.3");
  EXPECT_EQ(launch->location, "/opt/kuv");
  EXPECT_EQ(launch->executable, "/opt/kuv/kuv");
  EXPECT_TRUE(launch->staging);
  EXPECT_EQ(launch->token, "t0k");
  // A key with no matching field is kept apart with its value, so that a later save can write it
  // back.
  ASSERT_EQ(launch->unknown.size(), 1u);
  EXPECT_EQ(launch->unknown[0].first, "future");
}

TEST_F(LaunchJSONTest, GetLaunchIDFailures) {
  util::Result<std::string> id = GetLaunchID(config_);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(),
            "launch configuration not found: stat " + Path() + ": no such file or directory");
  // The wrapped error still counts as not-exist, so a caller can tell a missing file from a broken
  // one.
  EXPECT_TRUE(util::IsNotExist(id.error()));

  struct Case {
    const char* content;
    const char* prefix;
  };
  // An id that is absent or empty gets its own message; null parses and leaves it empty. A second
  // object after the first, a numeric id, an array and an empty file are parse failures.
  const Case cases[] = {
      {R"({"id":""})", "launcher ID is empty"},
      {"null", "launcher ID is empty"},
      {"{not json", "failed parse launch configuration: "},
      {R"({"id":"a"} {"id":"b"})", "failed parse launch configuration: "},
      {R"({"id":42})", "failed parse launch configuration: "},
      {R"([1,2])", "failed parse launch configuration: "},
      {"", "failed parse launch configuration: "},
  };
  for (const Case& c : cases) {
    Write(c.content);
    id = GetLaunchID(config_);
    ASSERT_FALSE(id.ok()) << c.content;
    EXPECT_TRUE(id.error().Message().starts_with(c.prefix)) << id.error().Message();
  }
  Write(R"({"id":"launcher-1"})");
  id = GetLaunchID(config_);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "launcher-1");
}

TEST_F(LaunchJSONTest, SetLaunchIDCreatesAPrivateFile) {
  ASSERT_FALSE(SetLaunchID("0f8fad5b-d9cb-469f-a165-70867728950e", config_));
  EXPECT_EQ(Read(), "{\n    \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\"\n}");
  EXPECT_EQ(Mode(), 0600u);
}

TEST_F(LaunchJSONTest, SavingKeepsOrderOmitsEmptyAndKeepsUnknownKeys) {
  Write(R"({"token":"old","staging":false,"channel":"beta","id":"x","extra":[1,2],
            "platform":"","Version":"1.0"})");
  ::chmod(Path().c_str(), 0755);
  ASSERT_FALSE(SetLaunchToken("a<b&c>", config_));
  EXPECT_EQ(Read(),
            "{\n"
            "    \"id\": \"x\",\n"
            "    \"channel\": \"beta\",\n"
            "    \"version\": \"1.0\",\n"
            "    \"token\": \"a\\u003cb\\u0026c\\u003e\",\n"
            "    \"extra\": [\n"
            "        1,\n"
            "        2\n"
            "    ]\n"
            "}");
  // The mode set to 0755 above is tightened on save, not carried over.
  EXPECT_EQ(Mode(), 0600u);

  // An empty token removes the key; the rest stays as it was.
  ASSERT_FALSE(SetLaunchToken("", config_));
  util::Result<LaunchJSON> launch = GetLaunchJSON(config_);
  ASSERT_TRUE(launch.ok());
  EXPECT_EQ(Read().find("token"), std::string::npos);
  EXPECT_EQ(launch->id, "x");
  EXPECT_EQ(launch->channel, "beta");
  EXPECT_EQ(launch->version, "1.0");
  ASSERT_EQ(launch->unknown.size(), 1u);
}

TEST_F(LaunchJSONTest, WritesEveryKnownKeyInOrder) {
  LaunchJSON launch;
  launch.id = "i";
  launch.platform = "p";
  launch.channel = "c";
  launch.version = "v";
  launch.location = "l";
  launch.executable = "e";
  launch.staging = true;
  launch.token = "t";
  util::Result<std::string> text = util::EncodeJSON(LaunchJSONToValue(launch));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"id":"i","platform":"p","channel":"c","version":"v","location":"l",)"
                   R"("executable":"e","staging":true,"token":"t"})");
  // The id is written even when empty; the other fields are left out.
  text = util::EncodeJSON(LaunchJSONToValue(LaunchJSON{}));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"id":""})");
}

TEST_F(LaunchJSONTest, UnreadableOrInvalidFileIsLeftUntouched) {
  const std::string broken = R"({"id":"keep", "token": )";
  Write(broken);
  util::Error err = SetLaunchID("new", config_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed parse launch configuration: ")) << err.Message();
  EXPECT_EQ(Read(), broken);
  err = SetLaunchToken("tok", config_);
  ASSERT_TRUE(err);
  EXPECT_EQ(Read(), broken);

  // A folder in the file's place cannot be read.
  LaunchConfig other;
  testsupport::TempDir dir;
  other.data_directory = dir.path();
  // Creates launch.json as a folder, so the path exists but reading it as a file fails.
  dir.WriteFile("launch.json/inner", "");
  err = SetLaunchID("new", other);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed read launch configuration: ")) << err.Message();
}

TEST_F(LaunchJSONTest, SaveFailureIsReported) {
  LaunchConfig missing;
  // A missing file is no error for a set, so the failure comes from the write into a folder that
  // does not exist.
  missing.data_directory = dir_.Join("no/such/folder");
  util::Error err = SetLaunchID("x", missing);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to marshal launch configuration: "))
      << err.Message();
}

}  // namespace
}  // namespace sysutil
