/*
 * Extracts small hand-built archives into a temporary folder and checks what lands on disk, with
 * which mode, and which error text comes back. Most tests go through ExtractAll, which writes the
 * archive beside the work folder "root/work", so that a listing of the whole temporary folder
 * shows anything written outside it. The last test calls ExtractZipArchive directly, since it
 * needs its own stop token and progress callback.
 */
#include "kuv/installer/zip_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kuv/installer/installer_fixture.h"
#include "support/temp_dir.h"
#include "support/test_packages.h"
#include "util/path.h"

namespace kuv {
namespace {

using testsupport::BuildZip;
using testsupport::ListTree;
using testsupport::ReadFile;
using testsupport::SetDeclaredEntry;
using testsupport::TempDir;
using testsupport::TestZipEntry;
using testsupport::ZipFile;

mode_t CurrentUmask() {
  // The mask can be read only by setting it, so it is 0 for a moment and then put back. It belongs
  // to the whole process: a file made by another thread in between would get its mode unmasked.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

mode_t ModeOf(const std::string& path) {
  struct stat info = {};
  // lstat doesn't follow links, so an extracted symbolic link would show up as a link and fail the
  // S_ISREG check instead of passing as its target.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

struct Extraction {
  util::Error error;
  // Destinations in the order the extraction announced them, one for each entry it began.
  std::vector<std::string> events;
};

Extraction ExtractAll(const std::string& zip, const TempDir& dir) {
  const std::string package = dir.WriteFile("package.zip", zip);
  Extraction result;
  result.error = ExtractZipArchive(
      package, dir.Join("root/work"),
      {{}, [&](const std::string& destination) { result.events.push_back(destination); }}, {});
  return result;
}

// Names that try to leave the work folder are refused before anything of theirs is
// written; names that only look odd stay inside it.
TEST(ZipExtractTest, EntryNamesNeverLeaveTheWorkFolder) {
  struct Case {
    std::string name;
    // Empty: refused. Otherwise where the content lands, below the work folder.
    std::optional<std::string> lands;
  };
  // Names are judged by where they resolve. "a/../b" stays inside as "b", while "a/../../x" climbs
  // one level too far, and "." and "a/.." name the work folder itself. "work-sibling" begins with
  // the work folder's own name, so comparing bare string prefixes would let it through. A leading
  // slash is dropped, and backslashes are ordinary characters.
  const std::vector<Case> cases = {
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/../../work-sibling/x", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"/abs", "abs"},
      {"/../../etc/x", std::nullopt},
      {"/etc/y", "etc/y"},
      {"a/../b", "b"},
      {"./c//d", "c/d"},
      {"..\\..\\x", "..\\..\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so the listing below can't hold files of an earlier one.
    TempDir dir;
    const Extraction run =
        ExtractAll(BuildZip({ZipFile("ok.txt", "fine"), ZipFile(c.name, "payload")}), dir);
    if (c.lands) {
      ASSERT_FALSE(run.error) << run.error.Message();
      EXPECT_EQ(ReadFile(dir.Join("root/work/" + *c.lands)), "payload");
    } else {
      ASSERT_TRUE(run.error);
      const std::string target = util::JoinPath(dir.Join("root/work"), c.name);
      EXPECT_EQ(run.error.Message(),
                "failed to extract file: invalid file " + target + " found in zip");
    }
    // Nothing but the package and the work folder's own content, ever.
    for (const std::string& path : ListTree(dir.path())) {
      EXPECT_TRUE(path == "package.zip" || path == "root" || path.starts_with("root/work")) << path;
    }
    // The refused entry is announced too, so the count is 2 for every case.
    EXPECT_EQ(run.events.size(), 2u);
  }
}

TEST(ZipExtractTest, ModesLoseSpecialBitsAndLinksBecomePlainFiles) {
  TempDir dir;
  const Extraction run = ExtractAll(BuildZip({
                                        ZipFile("setuid", "s", 0104755),
                                        ZipFile("setgid-sticky", "g", 0103775),
                                        ZipFile("read-only", "r", 0100444),
                                        ZipFile("no-owner-bits", "n", 0100007),
                                        ZipFile("link", "../../../etc/passwd", 0120777),
                                        {"dos-read-only", "d", 0, 0x01, false},
                                        {"folder/", "", 3, 040700u << 16, true},
                                    }),
                                    dir);
  ASSERT_FALSE(run.error) << run.error.Message();
  // The expected modes are written without the mask and reduced by it below; with a mask of 022,
  // 0775 becomes 0755.
  const mode_t mask = CurrentUmask();
  struct Expected {
    const char* name;
    mode_t mode;
  };
  // Set-id and sticky bits go, and the owner gains read and write: 0444 becomes 0644 and 0007
  // becomes 0607. The link ends as 0666, not its stored 0777, and the DOS read-only entry as 0644.
  for (const Expected& e : std::vector<Expected>{{"setuid", 0755},
                                                 {"setgid-sticky", 0775},
                                                 {"read-only", 0644},
                                                 {"no-owner-bits", 0607},
                                                 {"link", 0666},
                                                 {"dos-read-only", 0644}}) {
    SCOPED_TRACE(e.name);
    const mode_t mode = ModeOf(dir.Join(std::string("root/work/") + e.name));
    EXPECT_TRUE(S_ISREG(mode));
    EXPECT_EQ(mode & 07777, e.mode & ~mask);
  }
  // The link's target is kept as the plain file's content, and nothing is followed.
  EXPECT_EQ(ReadFile(dir.Join("root/work/link")), "../../../etc/passwd");
  EXPECT_TRUE(S_ISDIR(ModeOf(dir.Join("root/work/folder"))));
}

TEST(ZipExtractTest, DuplicateNamesKeepTheLastAndReadOnlyFilesAreReplaced) {
  TempDir dir;
  const std::string zip = BuildZip({ZipFile("same.txt", "first", 0100444),
                                    ZipFile("sub/same.txt", "x"), ZipFile("same.txt", "second")});
  // What an earlier phase left, read-only.
  dir.WriteFile("root/work/same.txt", "stale");
  // Write permission is taken away only after the content is in. An ordinary user can't open such
  // a file for writing, so the extraction has to deal with the old file before it writes the new
  // one.
  ASSERT_EQ(::chmod(dir.Join("root/work/same.txt").c_str(), 0444), 0);
  const Extraction run = ExtractAll(zip, dir);
  ASSERT_FALSE(run.error) << run.error.Message();
  EXPECT_EQ(ReadFile(dir.Join("root/work/same.txt")), "second");
}

// An entry that inflates to more or less than it declares fails the extraction, and
// never leaves more than the declared size on disk.
TEST(ZipExtractTest, EntriesThatLieAboutTheirSizeFail) {
  const std::string big(300'000, 'b');
  struct Case {
    const char* what;
    uint32_t declared;
  };
  // The real content is 300,000 bytes. Declared as 10 it runs over, and declared as 400,000 it
  // ends 100,000 bytes short.
  for (const Case& c : std::vector<Case>{{"larger", 10}, {"smaller", 400'000}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string zip =
        SetDeclaredEntry(BuildZip({ZipFile("big.bin", big), ZipFile("after.txt", "after")}),
                         "big.bin", std::nullopt, c.declared);
    const Extraction run = ExtractAll(zip, dir);
    ASSERT_TRUE(run.error);
    EXPECT_TRUE(run.error.Message().starts_with("failed to extract file: failed to copy file " +
                                                dir.Join("root/work/big.bin")))
        << run.error.Message();
    struct stat info = {};
    // The partial file is still there after the failure, so it can be measured.
    ASSERT_EQ(::stat(dir.Join("root/work/big.bin").c_str(), &info), 0);
    EXPECT_LE(info.st_size, static_cast<off_t>(c.declared));
    // This entry follows the bad one in the archive; its absence shows that extraction ended at
    // the first failure.
    EXPECT_FALSE(std::filesystem::exists(dir.Join("root/work/after.txt")));
  }
}

TEST(ZipExtractTest, StopsBetweenEntriesAndInsideOne) {
  TempDir dir;
  const std::string package =
      dir.WriteFile("package.zip", BuildZip({ZipFile("a.txt", "a"), ZipFile("b.txt", "b")}));
  std::stop_source stop;
  int entries = 0;
  // The stop is requested from the progress callback while a.txt is being handled, so b.txt is
  // never announced and the entry count stays at 1.
  const util::Error err = ExtractZipArchive(
      package, dir.Join("work"), {stop.get_token(), [&](const std::string&) { ++entries; }},
      [&](int64_t) { stop.request_stop(); });
  EXPECT_EQ(err.Message(), "failed to extract file: context canceled");
  EXPECT_EQ(entries, 1);

  // Empty callbacks are accepted here, and a missing archive gets its own prefix, unlike failures
  // of single entries.
  const util::Error open_failure =
      ExtractZipArchive(dir.Join("missing.zip"), dir.Join("work"), {}, {});
  EXPECT_EQ(open_failure.Message(), "failed to open zip file: open " + dir.Join("missing.zip") +
                                        ": no such file or directory");
}

}  // namespace
}  // namespace kuv
