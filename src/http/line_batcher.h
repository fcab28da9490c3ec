// Hands log lines to a slow sink from a thread of its own, several at a time, so that
// a request never waits for the log file. After the first line of a batch the thread
// gathers for a short while, so a busy server wakes it a few times a second instead of
// once per line. Lines keep their order; whatever was written before the batcher is
// destroyed reaches the sink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace http {

class LineBatcher {
 public:
  // `sink` gets whole lines only, one or more at a time.
  explicit LineBatcher(std::function<void(std::string_view)> sink,
                       std::chrono::milliseconds gather = std::chrono::milliseconds(50));
  // Passes on what is left, then joins the thread.
  ~LineBatcher();
  LineBatcher(const LineBatcher&) = delete;
  LineBatcher& operator=(const LineBatcher&) = delete;

  void Write(std::string_view line);
  // Returns once every line written before the call has reached the sink.
  void Flush();

 private:
  void Loop();

  const std::function<void(std::string_view)> sink_;
  const std::chrono::milliseconds gather_;
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::string pending_;
  bool busy_ = false;
  bool stopping_ = false;
  int flush_waiters_ = 0;
  std::thread thread_;
};

}  // namespace http
