/*
 * Puts a line batcher under load from four threads, then destroys one without flushing it. The
 * callbacks only append to a string, so lost, torn or reordered lines show up when that text is
 * checked.
 */
#include "http/line_batcher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http {
namespace {

struct Collected {
  std::mutex mu;
  std::string text;
  int calls = 0;
};

TEST(LineBatcherTest, KeepsEveryLineOfEveryWriterInItsOrder) {
  Collected collected;
  {
    LineBatcher batcher([&collected](std::string_view lines) {
      // Guards text and calls against calls from several threads at once.
      std::lock_guard lock(collected.mu);
      collected.text.append(lines);
      ++collected.calls;
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&batcher, w] {
        for (int i = 0; i < 500; ++i) {
          batcher.Write(std::to_string(w) + ":" + std::to_string(i) + "\n");
        }
      });
    }
    for (auto& writer : writers) writer.join();
    batcher.Flush();
    std::lock_guard lock(collected.mu);
    // Each writer's lines appear in the order it wrote them.
    std::vector<int> next(4, 0);
    std::size_t start = 0;
    int lines = 0;
    while (start < collected.text.size()) {
      const std::size_t end = collected.text.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      const std::string line = collected.text.substr(start, end - start);
      const int writer = line[0] - '0';
      // With the line "2:17", line[0] gives writer 2 and substr(2) gives "17", which must equal
      // next[2]; the increment then makes 18 the next number due.
      EXPECT_EQ(line.substr(2), std::to_string(next[writer]++));
      start = end + 1;
      ++lines;
    }
    EXPECT_EQ(lines, 2000);
  }
}

TEST(LineBatcherTest, DestructionPassesOnWhatIsLeft) {
  // Outlives the batcher, whose destructor still calls the lambda that appends here.
  std::string text;
  {
    LineBatcher batcher([&text](std::string_view lines) { text.append(lines); });
    batcher.Write("a\n");
    batcher.Write("b\n");
  }
  EXPECT_EQ(text, "a\nb\n");
}

}  // namespace
}  // namespace http
