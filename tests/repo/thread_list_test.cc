// ARCHITECTURE.md's thread table, held to the sources: every source under src/ that
// starts threads (a std::thread or std::jthread object, a util::WorkerPool, V8's default
// platform) is named in the table's file column, and every file named there starts some.
// A header and its source count as one file: a class may declare its thread in the one
// and start it in the other.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <utility>

#include "repo/source_tree.h"

namespace repotest {
namespace {

// "http/line_batcher.cc" and "http/line_batcher.h" are both "http/line_batcher".
std::string Stem(const std::string& path) {
  for (const char* extension : {".cc", ".h"}) {
    const std::string ending = extension;
    if (path.ends_with(ending)) return path.substr(0, path.size() - ending.size());
  }
  return path;
}

// Whether a line of code starts threads, or holds an object that does: a thread object
// by value (not a reference, a pointer or a member such as std::thread::id), a worker
// pool by value or made on the heap, V8's default platform (its workers) or a task of
// std::async. What follows "//" is a comment.
bool StartsThreads(const std::string& line) {
  static const std::regex kStarts(R"(\bstd::j?thread\b(?!\s*[&*:]))"
                                  R"(|\b(?:util::)?WorkerPool\s+\w+\s*[;({])"
                                  R"(|\bnew\s+(?:util::)?WorkerPool\b)"
                                  R"(|\bmake_(?:shared|unique)<(?:util::)?WorkerPool>)"
                                  R"(|\bNewDefaultPlatform\s*\()"
                                  R"(|\bstd::async\s*\()");
  const std::string code = line.substr(0, line.find("//"));
  return std::regex_search(code, kStarts);
}

std::set<std::string> StemsThatStartThreads() {
  std::set<std::string> stems;
  for (const SourceFile& file : ReadSources()) {
    for (const std::string& line : file.lines) {
      if (StartsThreads(line)) {
        stems.insert(Stem(file.path));
        break;
      }
    }
  }
  return stems;
}

// The files that the rows of ARCHITECTURE.md's "Threads" table name in their second
// cell, each in backquotes, relative to src/.
std::set<std::string> TabledStems() {
  const std::regex file("`([\\w/.]+\\.(?:cc|h))`");
  std::set<std::string> stems;
  for (const std::string& line : MarkdownSection(ReadProjectFile("ARCHITECTURE.md"), "Threads")) {
    const auto cells = TableCells(line);
    if (cells.size() < 2) continue;
    for (std::sregex_iterator it(cells[1].begin(), cells[1].end(), file), end; it != end; ++it) {
      stems.insert(Stem((*it)[1]));
    }
  }
  return stems;
}

TEST(ThreadListTest, RecognisesWhatStartsThreads) {
  const std::pair<const char*, bool> cases[] = {
      {"  std::thread([pid] {", true},
      {"  self->thread = std::thread([this, self] { Loop(self); });", true},
      {"  std::thread thread([worker] { worker->Loop(); });", true},
      {"  std::jthread thread_;", true},
      {"  std::vector<std::thread> threads_;", true},
      {"  util::WorkerPool tasks_;", true},
      {"  util::WorkerPool workers;  // the handlers' threads", true},
      {"  static auto& pool = *new util::WorkerPool(2, 256);", true},
      {"      : pool(std::make_shared<util::WorkerPool>(1, 2)),", true},
      {"  platform = v8::platform::NewDefaultPlatform(0, kind);", true},
      {"  auto done = std::async(std::launch::async, work);", true},
      {"  for (const std::thread& thread : threads) {", false},
      {"  std::thread* runner = nullptr;", false},
      {"  std::thread::id holder;", false},
      {"  if (owner == std::this_thread::get_id()) return;", false},
      {"  util::WorkerPool& pool_;", false},
      {"  util::WorkerPool* const workers;", false},
      {"  const std::shared_ptr<util::WorkerPool> pool_;", false},
      {"util::WorkerPool& ScriptWorkerPool();", false},
      {"  pool_.Post([task = std::move(task)] { task(); });", false},
      {"  // std::thread([] {}).detach();", false},
      {"  Stop();  // joins the std::thread", false},
  };
  for (const auto& [line, starts] : cases) EXPECT_EQ(StartsThreads(line), starts) << line;
}

TEST(ThreadListTest, ArchitectureNamesEveryFileThatStartsThreads) {
  const std::set<std::string> starting = StemsThatStartThreads();
  const std::set<std::string> tabled = TabledStems();
  ASSERT_FALSE(starting.empty());
  for (const std::string& stem : starting) {
    EXPECT_TRUE(tabled.contains(stem))
        << "src/" << stem << ".{h,cc} starts threads that the thread table of ARCHITECTURE.md "
        << "does not name: add a row with who starts and who joins them";
  }
  for (const std::string& stem : tabled) {
    EXPECT_TRUE(starting.contains(stem))
        << "ARCHITECTURE.md's thread table names src/" << stem << ".{h,cc}, which starts no thread";
  }
}

}  // namespace
}  // namespace repotest
