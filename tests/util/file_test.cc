/*
 * Exercises the file helpers on real files in temporary folders: reading with a bound, opening
 * regular files only, plain and atomic writing, creating and removing trees, and testing for
 * existence. Most checks compare the whole error text, which is built from the failed operation,
 * the path and the system's reason. Tests that look at modes set the umask first, since it would
 * otherwise decide what a new file gets.
 */
#include "util/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/fifo.h"
#include "support/temp_dir.h"
#include "support/unremovable_file.h"
#include "util/reader.h"

namespace util {
namespace {

// Returns the permission bits together with setuid, setgid and sticky; the mask drops the file
// type, so the result compares directly with a mode such as 0600.
mode_t ModeOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Hidden names are included, so a temporary file left behind would show up. The order is
// unspecified, which does not matter to callers that expect a single name.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Sets a umask for one test so that modes are shown to hold regardless of it.
class ScopedUmask {
 public:
  // The umask belongs to the whole process, and ::umask returns the one it replaces, so the
  // destructor can put it back even when an ASSERT leaves the test early.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(FileTest, ReadFile) {
  testsupport::TempDir dir;
  std::string big(300 * 1024, '\0');
  // As 7 is odd, i * 7 runs through all 256 byte values. The zeros among them would expose a
  // reader that treats the data as a C string.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string path = dir.WriteFile("big.bin", big);
  const Result<std::string> data = ReadFile(path);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, big);
  EXPECT_EQ(*ReadFile(dir.WriteFile("empty", "")), "");

  const Result<std::string> missing = ReadFile(dir.Join("missing.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.Join("missing.json") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));

  // A folder is reported as a failed read, not a failed open, and must not pass for a missing
  // file.
  const Result<std::string> folder = ReadFile(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Message(), "read " + dir.path() + ": is a directory");
  EXPECT_FALSE(IsNotExist(folder.error()));
}

// A reader's bound holds whether the file announces its size (checked before anything is
// read or reserved, so a huge sparse file costs nothing) or not (a file of /proc, whose
// size reads 0, is cut off while read).
TEST(FileTest, ReadFileHoldsToItsBound) {
  testsupport::TempDir dir;
  const std::string exact = dir.WriteFile("exact.js", "0123456789");
  // The bound is inclusive: ten bytes pass a bound of 10 and are refused at 9 below, and an empty
  // file passes a bound of 0.
  EXPECT_EQ(*ReadFile(exact, 10), "0123456789");
  EXPECT_EQ(*ReadFile(dir.WriteFile("empty.js", ""), 0), "");

  const std::string sparse = dir.WriteFile("sparse.js", "//");
  // Extends the file to 16 GiB without writing data. The shift is done in off_t because 1 << 34
  // would overflow an int.
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 34), 0);
  const struct {
    std::string path;
    size_t max_bytes;
  } refused[] = {{exact, 9}, {sparse, size_t{1} << 20}, {"/proc/self/status", 16}};
  for (const auto& [path, max_bytes] : refused) {
    const Result<std::string> read = ReadFile(path, max_bytes);
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error().Message(),
              "read " + path + ": file is larger than " + std::to_string(max_bytes) + " bytes");
  }
}

// A FIFO without a writer would hold an ordinary open for good; it and every other file
// that is not a regular one are refused at once, by name, by each way a file is opened.
TEST(FileTest, OnlyRegularFilesAreOpenedAndNothingWaits) {
  testsupport::TempDir dir;
  const testsupport::Fifo fifo(dir.Join("package.zip"));
  const std::string regular = dir.WriteFile("plain.txt", "plain");
  // The links show that the check looks at what a link leads to, while the message names the path
  // the caller gave.
  ASSERT_EQ(::symlink(fifo.path().c_str(), dir.Join("link.zip").c_str()), 0);
  ASSERT_EQ(::symlink(regular.c_str(), dir.Join("link.txt").c_str()), 0);

  for (const std::string& path : {fifo.path(), dir.Join("link.zip"), std::string("/dev/null")}) {
    const std::string refused = "open " + path + ": not a regular file";
    const Result<std::string> read = ReadFile(path);
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error().Message(), refused);
    const Result<FileDescriptor> opened = OpenRegularFile(path);
    ASSERT_FALSE(opened.ok()) << path;
    EXPECT_EQ(opened.error().Message(), refused);
    const Result<std::unique_ptr<File>> file = File::Open(path);
    ASSERT_FALSE(file.ok()) << path;
    EXPECT_EQ(file.error().Message(), refused);
  }
  EXPECT_FALSE(fifo.released_a_reader());

  // A link to a regular file is followed; the descriptor reads as usual (blocking again).
  EXPECT_EQ(*ReadFile(dir.Join("link.txt")), "plain");
  const Result<FileDescriptor> opened = OpenRegularFile(regular);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(FileTest, WriteFileModeAppliesOnlyOnCreation) {
  testsupport::TempDir dir;
  // A umask of 022 takes nothing away from 0600, so the first check sees the requested mode as it
  // is.
  const ScopedUmask umask(022);
  const std::string path = dir.Join("library.json");
  ASSERT_FALSE(WriteFile(path, "first, longer text", 0600));
  EXPECT_EQ(ModeOf(path), 0600u);
  // The file exists by now, so 0755 is ignored; opening with a creation mode does not change the
  // mode of an existing file.
  ASSERT_FALSE(WriteFile(path, "second", 0755));
  EXPECT_EQ(testsupport::ReadFile(path), "second");  // truncated
  EXPECT_EQ(ModeOf(path), 0600u);

  const Error err = WriteFile(dir.Join("no/such/folder"), "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + dir.Join("no/such/folder") + ": no such file or directory");
}

TEST(FileTest, WriteFileAtomicSetsModeAndLeavesNoTemporaryFiles) {
  testsupport::TempDir dir;
  // This umask would turn 0755 into 0700, so the mode has to be set explicitly on the file, not
  // just passed when creating it.
  const ScopedUmask umask(077);
  struct Case {
    mode_t existing;  // 0: the file does not exist yet
    mode_t requested;
  };
  // Two rows create the file, one narrows an existing mode and one widens it. Unlike WriteFile,
  // the atomic variant applies the requested mode in all four.
  const std::vector<Case> cases = {{0, 0755}, {0, 0600}, {0644, 0600}, {0600, 0755}};
  for (const Case& c : cases) {
    const std::string path = dir.Join("launch.json");
    // Clears the result of the previous row; removing a missing file is not an error here.
    std::filesystem::remove(path);
    if (c.existing != 0) {
      dir.WriteFile("launch.json", "old contents that are longer");
      // The helper's file was created under the strict umask, so the starting mode is set by hand.
      ASSERT_EQ(::chmod(path.c_str(), c.existing), 0);
    }
    ASSERT_FALSE(WriteFileAtomic(path, "{\"token\":\"t\"}", c.requested));
    EXPECT_EQ(testsupport::ReadFile(path), "{\"token\":\"t\"}");
    EXPECT_EQ(ModeOf(path), c.requested) << std::oct << c.existing << " -> " << c.requested;
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"launch.json"});
  }
}

TEST(FileTest, WriteFileAtomicFailureKeepsTargetAndCleansUp) {
  testsupport::TempDir dir;
  // A folder in the place of the file: the rename fails and the folder stays as it was.
  ASSERT_EQ(::mkdir(dir.Join("target").c_str(), 0755), 0);
  // The content lets the test see later that the folder was neither emptied nor replaced.
  dir.WriteFile("target/inside", "kept");
  const Error err = WriteFileAtomic(dir.Join("target"), "data", 0644);
  ASSERT_TRUE(err);
  // The temporary file sits beside the target and its name ends in a part the test cannot know.
  // The text before and after that part is therefore checked separately; rfind with position 0
  // tests for a prefix.
  EXPECT_EQ(err.Message().rfind("rename " + dir.Join("target.tmp-"), 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find(dir.Join("target") + ": is a directory"), std::string::npos)
      << err.Message();
  // The rename failed after the temporary file had been made, so this proves that it was deleted
  // again.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(testsupport::ReadFile(dir.Join("target/inside")), "kept");

  // A missing parent folder is not created, and the cause stays recognisable to IsNotExist.
  const Error missing = WriteFileAtomic(dir.Join("nope/file.json"), "data", 0644);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(IsNotExist(missing));
}

TEST(FileTest, MakeDirectories) {
  testsupport::TempDir dir;
  // With no umask bits set, the folders show exactly the mode that was passed, the intermediate
  // ones included.
  const ScopedUmask umask(0);
  // The "." component and the trailing slash must neither create a folder of their own nor cause a
  // failure.
  const std::string nested = dir.Join("a/b/./c/");
  ASSERT_FALSE(MakeDirectories(nested, 0750));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("a/b/c")));
  EXPECT_EQ(ModeOf(dir.Join("a")), 0750u);
  EXPECT_EQ(ModeOf(dir.Join("a/b/c")), 0750u);
  EXPECT_FALSE(MakeDirectories(nested, 0700));  // already there
  EXPECT_FALSE(MakeDirectories(dir.path(), 0700));

  dir.WriteFile("file", "x");
  // The message names "file", the component that stands in the way, and not the full path that was
  // asked for.
  const Error err = MakeDirectories(dir.Join("file/sub"), 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + dir.Join("file") + ": not a directory");
  EXPECT_EQ(MakeDirectories(dir.Join("file"), 0755).Message(),
            "mkdir " + dir.Join("file") + ": not a directory");
}

TEST(FileTest, RemoveAll) {
  testsupport::TempDir dir;
  // The link's target lies in a separate folder, so following the link would destroy something the
  // test can check.
  testsupport::TempDir outside;
  const std::string kept = outside.WriteFile("keep/me.txt", "still here");
  dir.WriteFile("tree/a/b/c.txt", "c");
  dir.WriteFile("tree/a/.hidden", "h");
  dir.WriteFile("tree/top.txt", "t");
  ASSERT_EQ(::symlink(outside.Join("keep").c_str(), dir.Join("tree/a/link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Join("tree/empty").c_str(), 0755), 0);

  ASSERT_FALSE(RemoveAll(dir.Join("tree")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("tree")));
  EXPECT_EQ(testsupport::ReadFile(kept), "still here");  // links are removed, not followed

  EXPECT_FALSE(RemoveAll(dir.Join("tree")));  // missing is fine
  const std::string file = dir.WriteFile("single", "x");
  EXPECT_FALSE(RemoveAll(file));
  EXPECT_FALSE(std::filesystem::exists(file));

  // Paths that are empty or end in "." or ".." are refused before anything is deleted.
  // "guarded/.." would otherwise mean the whole temporary folder, and the file inside shows that
  // nothing was touched.
  dir.WriteFile("guarded/x", "x");
  for (const std::string& refused :
       {std::string(), std::string("."), std::string(".."), dir.Join("guarded/.."),
        dir.Join("guarded/."), std::string("./")}) {
    const Error err = RemoveAll(refused);
    ASSERT_TRUE(err) << refused;
    EXPECT_EQ(err.Message(), "remove " + refused + ": invalid argument");
  }
  EXPECT_TRUE(std::filesystem::exists(dir.Join("guarded/x")));
}

// A file that cannot be removed: the failure names it and the system's own reason,
// whatever the removal tried after its first refusal, and the rest of the tree goes.
TEST(FileTest, RemoveAllNamesTheRealCauseOfAFailure) {
  testsupport::TempDir dir;
  dir.WriteFile("tree/top.txt", "t");
  std::filesystem::create_directories(dir.Join("tree/locked"));
  testsupport::UnremovableFile kept(dir.Join("tree/locked/kept.txt"));
  // Where such a file cannot be set up, the test has nothing to show and is skipped with the
  // reason.
  if (!kept.ok()) GTEST_SKIP() << kept.why();

  const Error err = RemoveAll(dir.Join("tree"));
  // The folders above the kept file cannot go either, because they are not empty. The error must
  // still name the file that started it.
  EXPECT_EQ(err.Message(), "unlinkat " + dir.Join("tree/locked/kept.txt") + ": " + kept.cause());
  EXPECT_TRUE(std::filesystem::exists(dir.Join("tree/locked/kept.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("tree/top.txt")));

  // A partly removed tree can be given to RemoveAll again once the obstacle is gone.
  kept.Release();
  EXPECT_FALSE(RemoveAll(dir.Join("tree")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("tree")));
}

TEST(FileTest, PathExists) {
  testsupport::TempDir dir;
  const std::string file = dir.WriteFile("f", "x");
  EXPECT_TRUE(PathExists(file));
  EXPECT_TRUE(PathExists(dir.path()));
  EXPECT_FALSE(PathExists(dir.Join("missing")));
  // Existence is judged by the link's target, so a dangling link counts as missing.
  ASSERT_EQ(::symlink(dir.Join("missing").c_str(), dir.Join("dangling").c_str()), 0);
  EXPECT_FALSE(PathExists(dir.Join("dangling")));
}

}  // namespace
}  // namespace util
