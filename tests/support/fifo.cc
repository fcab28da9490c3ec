#include "support/fifo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace testsupport {

Fifo::Fifo(std::string path, std::chrono::milliseconds patience) : path_(std::move(path)) {
  EXPECT_EQ(::mkfifo(path_.c_str(), 0644), 0) << path_;
  unblocker_ = std::thread([this, patience] {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (std::chrono::steady_clock::now() < deadline) continue;
      // Succeeds only while a reader waits in its open (ENXIO otherwise); closing at once
      // then gives that reader an empty file.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        released_.store(true);
        ::close(fd);
      }
    }
  });
}

Fifo::~Fifo() {
  done_.store(true);
  unblocker_.join();
}

}  // namespace testsupport
