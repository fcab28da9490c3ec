// ARCHITECTURE.md's lock table, held to the sources: every mutex declared under src/
// (by value, or owned through a pointer) has a row that names it and its file, every row
// names a mutex that is there, and every declaration's comment points to the table. A new
// lock fails this test until its place in the order is written down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "repo/source_tree.h"

namespace repotest {
namespace {

// A mutex as the table names it: its file (relative to src/) and its variable.
using Lock = std::pair<std::string, std::string>;

const char kStandardLockTypes[] =
    "std::(?:mutex|shared_mutex|recursive_mutex|timed_mutex|shared_timed_mutex)";

// The project's own lock types: classes that declare `lock()`, as a standard lock does.
std::vector<std::string> OwnLockTypes(const std::vector<SourceFile>& files) {
  const std::regex class_line(R"(^\s*class\s+(\w+)[^;]*$)");
  const std::regex lock_member(R"(^\s*void\s+lock\s*\(\s*\)\s*;)");
  std::vector<std::string> types;
  for (const SourceFile& file : files) {
    std::string current_class;
    for (const std::string& line : file.lines) {
      std::smatch match;
      if (std::regex_search(line, match, class_line)) current_class = match[1];
      if (!current_class.empty() && std::regex_search(line, lock_member)) {
        types.push_back(current_class);
      }
    }
  }
  return types;
}

// A lock by value, a pointer made with `new` (a lock kept past the static destructors),
// or a smart pointer to one. A pointer that is only handed a lock owns none.
std::regex DeclarationPattern(const std::vector<std::string>& own_types) {
  std::string types = kStandardLockTypes;
  for (const std::string& type : own_types) types += "|(?:\\w+::)*" + type;
  types = "(?:" + types + ")";
  return std::regex(R"(^\s*(?:(?:mutable|static|inline|thread_local|const)\s+)*(?:)" + types +
                    R"(\s+(\w+)\s*(?:\{\s*\})?\s*;|)" + types +
                    R"(\s*\*\s*(?:const\s+)?(\w+)\s*=\s*new\b|std::(?:unique|shared)_ptr<\s*)" +
                    types + R"(\s*>\s+(\w+)))");
}

// The variable a line declares as a lock, if it declares one.
std::optional<std::string> DeclaredLock(const std::regex& pattern, const std::string& line) {
  std::smatch match;
  if (!std::regex_search(line, match, pattern)) return std::nullopt;
  for (size_t group = 1; group < match.size(); ++group) {
    if (match[group].matched) return match[group];
  }
  return std::nullopt;
}

// Whether the declaration on `lines[index]`, or the comment right above it, names
// ARCHITECTURE.md.
bool PointsToTheTable(const std::vector<std::string>& lines, size_t index) {
  const std::string table = "ARCHITECTURE.md";
  if (lines[index].find(table) != std::string::npos) return true;
  for (size_t i = index; i-- > 0;) {
    const auto first = lines[i].find_first_not_of(" \t");
    if (first == std::string::npos || lines[i].compare(first, 2, "//") != 0) return false;
    if (lines[i].find(table) != std::string::npos) return true;
  }
  return false;
}

// Every lock declared under src/, with whether its comment points to the table.
std::map<Lock, bool> DeclaredLocks() {
  const auto files = ReadSources();
  const std::regex pattern = DeclarationPattern(OwnLockTypes(files));
  std::map<Lock, bool> locks;
  for (const SourceFile& file : files) {
    for (size_t i = 0; i < file.lines.size(); ++i) {
      if (const auto name = DeclaredLock(pattern, file.lines[i])) {
        locks[{file.path, *name}] = PointsToTheTable(file.lines, i);
      }
    }
  }
  return locks;
}

// The rows of the table in ARCHITECTURE.md's "Lock order": the first cell names the
// variable in backquotes (with words around it if need be), the second the file.
std::set<Lock> TabledLocks() {
  const std::regex code("`([^`]+)`");
  std::set<Lock> locks;
  for (const std::string& line :
       MarkdownSection(ReadProjectFile("ARCHITECTURE.md"), "Lock order")) {
    const auto cells = TableCells(line);
    std::smatch file;
    if (cells.size() < 2 || !std::regex_match(cells[1], file, code)) continue;
    for (std::sregex_iterator it(cells[0].begin(), cells[0].end(), code), end; it != end; ++it) {
      locks.insert({file[1], (*it)[1]});
    }
  }
  return locks;
}

TEST(LockListTest, FindsDeclarationsOfEveryLockType) {
  const std::regex pattern = DeclarationPattern({"EngineMutex"});
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  std::mutex mu_;", "mu_"},
      {"  mutable std::mutex mu_;  // guards the list", "mu_"},
      {"std::mutex g_control_mu;", "g_control_mu"},
      {"  std::shared_mutex io_mu;", "io_mu"},
      {"  std::recursive_mutex mu_{};", "mu_"},
      {"  std::timed_mutex mu_;", "mu_"},
      {"  std::shared_timed_mutex mu_;", "mu_"},
      {"  static std::mutex g_mu;", "g_mu"},
      {"  EngineMutex mu_;", "mu_"},
      {"  kuv::EngineMutex mu_;", "mu_"},
      {"  static std::mutex* const mu = new std::mutex;", "mu"},
      {"  std::mutex* mu = new std::mutex();", "mu"},
      {"  std::unique_ptr<std::mutex> mu_;", "mu_"},
      {"  const std::shared_ptr<std::shared_mutex> io_mu_;", "io_mu_"},
      {"  std::lock_guard<std::mutex> lock(mu_);", std::nullopt},
      {"  std::mutex& mu_;", std::nullopt},
      {"  std::mutex* mu = nullptr;", std::nullopt},
      {"  std::mutex* const mu;", std::nullopt},
      {"  const std::lock_guard lock(*mu);", std::nullopt},
      {"  // std::mutex mu_;", std::nullopt},
      {"  std::condition_variable changed_;", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(DeclaredLock(pattern, line), expected) << line;
  }
}

TEST(LockListTest, FindsTheProjectsOwnLockTypes) {
  EXPECT_THAT(OwnLockTypes(ReadSources()),
              testing::IsSupersetOf({"EngineMutex", "ReaderWriterLock"}));
}

TEST(LockListTest, FindsTheCommentThatPointsToTheTable) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"  // Where this lock stands: ARCHITECTURE.md, \"Lock order\".", "  std::mutex mu_;"},
       true},
      {{"  // Leaf lock.", "  // Its place: ARCHITECTURE.md.", "  std::mutex mu_;"}, true},
      {{"  std::mutex mu_;  // see ARCHITECTURE.md"}, true},
      {{"  // Guards the list.", "  std::mutex mu_;"}, false},
      {{"  // ARCHITECTURE.md, \"Lock order\".", "  bool closed_ = false;", "  std::mutex mu_;"},
       false},
      {{"  // ARCHITECTURE.md, \"Lock order\".", "", "  std::mutex mu_;"}, false},
  };
  for (const auto& [lines, expected] : cases) {
    EXPECT_EQ(PointsToTheTable(lines, lines.size() - 1), expected) << lines.back();
  }
}

TEST(LockListTest, ArchitectureNamesEveryMutexUnderSrc) {
  const std::map<Lock, bool> declared = DeclaredLocks();
  const std::set<Lock> tabled = TabledLocks();
  ASSERT_FALSE(declared.empty());
  for (const auto& [lock, points_here] : declared) {
    const auto& [file, name] = lock;
    EXPECT_TRUE(tabled.contains(lock))
        << "`" << name << "` (src/" << file << ") is missing from the lock table of "
        << "ARCHITECTURE.md: add a row with its place in the order";
    EXPECT_TRUE(points_here) << "`" << name << "` (src/" << file
                             << ") has no comment that points to ARCHITECTURE.md's lock order";
  }
  for (const auto& [file, name] : tabled) {
    EXPECT_TRUE(declared.contains({file, name}))
        << "ARCHITECTURE.md's lock table names `" << name << "` in src/" << file
        << ", which declares no such mutex";
  }
}

}  // namespace
}  // namespace repotest
