// A named pipe where a file is expected: opening it for reading waits for a writer, so
// code that opens it blindly hangs. Tests use it to show that a file named from outside
// is refused instead.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace testsupport {

class Fifo {
 public:
  // Makes the pipe at `path`. Should a reader still be waiting in its open after
  // `patience`, the pipe is opened for writing and closed again, over and over, so that
  // the hang the test exists to catch ends in a failed test instead of a stuck one.
  explicit Fifo(std::string path, std::chrono::milliseconds patience = std::chrono::seconds(10));
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  const std::string& path() const { return path_; }
  // Whether a reader was found waiting and had to be released.
  bool released_a_reader() const { return released_.load(); }

 private:
  const std::string path_;
  std::atomic<bool> done_{false};
  std::atomic<bool> released_{false};
  std::thread unblocker_;
};

}  // namespace testsupport
