/*
 * Checks the path helpers with tables of inputs and expected strings, looping over each table and
 * printing the inputs of a row that fails. The cleaning table sets the normal form that joined
 * paths also end up in, and the folder check is tried both on plain paths and on the output of a
 * join. Most rows are pure text; the relative forms near the end depend on the working directory
 * of the process.
 */
#include "util/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

namespace util {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(PathTest, CleanPath) {
  // Parent steps cancel the names before them, and what is left over stays on a relative path but
  // is dropped at the root. In the long row, abc/def and two of the three steps cancel, leaving
  // "..", then ghi/jkl goes the same way, giving "../../mno".
  const std::vector<Case> cases = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a/b/..x/.y", "a/b/..x/.y"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.input), c.expected) << c.input;
}

TEST(PathTest, JoinPath) {
  struct JoinCase {
    std::string a, b, expected;
  };
  // Empty pieces add no slash, so "" and "b" give "b" rather than "/b". All pieces empty gives "",
  // whereas CleanPath turns "" into ".".
  const std::vector<JoinCase> cases = {
      {"a", "b", "a/b"},
      {"a", "", "a"},
      {"", "b", "b"},
      {"/", "a", "/a"},
      {"/", "", "/"},
      {"a/", "b", "a/b"},
      {"", "", ""},
      {"/a", "/etc/x", "/a/etc/x"},
      {"/a", "../../x", "/x"},
      {"data", "ext/../../y", "y"},
      {"/a/", "./b/", "/a/b"},
  };
  for (const JoinCase& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.expected) << c.a << " + " << c.b;
  EXPECT_EQ(JoinPath("/data", "extensions", "abc"), "/data/extensions/abc");
  EXPECT_EQ(JoinPath("", "", ""), "");
  EXPECT_EQ(JoinPath("/data", "", "x"), "/data/x");
}

TEST(PathTest, BaseNameAndDirName) {
  const std::vector<Case> base_cases = {
      {"", "."},   {".", "."},     {"/.", "."},        {"/", "/"},       {"////", "/"},
      {"x/", "x"}, {"abc", "abc"}, {"abc/def", "def"}, {"a/b/.x", ".x"}, {"/a/b/", "b"},
  };
  for (const Case& c : base_cases) EXPECT_EQ(BaseName(c.input), c.expected) << c.input;
  // A trailing slash ends the folder part, so "x/" has the folder "x", while BaseName drops that
  // slash first and also answers "x".
  const std::vector<Case> dir_cases = {
      {"", "."},
      {".", "."},
      {"/.", "/"},
      {"/", "/"},
      {"////", "/"},
      {"/foo", "/"},
      {"x/", "x"},
      {"abc", "."},
      {"abc/def", "abc"},
      {"abc////def", "abc"},
      {"/a/b/c.x", "/a/b"},
  };
  for (const Case& c : dir_cases) EXPECT_EQ(DirName(c.input), c.expected) << c.input;
}

TEST(PathTest, IsInsideFolder) {
  struct InsideCase {
    std::string folder, path;
    bool inside;
  };
  // "/ab" shares the text "/a" but is a sibling, so a bare prefix comparison would get that row
  // wrong.
  const std::vector<InsideCase> cases = {
      {"/a", "/a", true},
      {"/a", "/a/b", true},
      {"/a/", "/a/b/", true},
      {"/a", "/ab", false},
      {"/a", "/a/../ab", false},
      {"/a", "/a/b/../../etc", false},
      {"/a", "/", false},
      {"/", "/anything", true},
      {"/a/b", "/a", false},
      {"data", "data/extensions/x", true},
      {"data", "data/../etc", false},
      {"data", "/elsewhere-entirely", false},
      {".", "x", true},
  };
  for (const InsideCase& c : cases) {
    EXPECT_EQ(IsInsideFolder(c.folder, c.path), c.inside) << c.folder << " / " << c.path;
  }
  // Relative and absolute forms of the same place agree.
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_TRUE(IsInsideFolder("data", std::string(cwd) + "/data/x"));
  EXPECT_TRUE(IsInsideFolder(cwd, "data/x"));
  // A joined outside path is caught by the check after the join.
  EXPECT_FALSE(IsInsideFolder("/data/ext", JoinPath("/data/ext", "../../etc/passwd")));
  // An absolute second piece does not replace the first: the join gives "/data/ext/etc/passwd",
  // which is inside.
  EXPECT_TRUE(IsInsideFolder("/data/ext", JoinPath("/data/ext", "/etc/passwd")));
}

}  // namespace
}  // namespace util
