#include "http/websocket_direct_write.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <optional>
#include <string>

namespace http::internal {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair of loopback sockets; the writing end is non-blocking, as a
// connection's socket is.
class DirectWriteTest : public testing::Test {
 protected:
  DirectWriteTest() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), writer_(io_) {
    writer_.connect(acceptor_.local_endpoint());
    reader_.emplace(acceptor_.accept());
    writer_.non_blocking(true);
  }

  // The next `size` bytes the reading end gets.
  std::string Read(std::size_t size) {
    std::string bytes(size, '\0');
    asio::read(*reader_, asio::buffer(bytes));
    return bytes;
  }

  int fd() { return writer_.native_handle(); }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket writer_;
  std::optional<tcp::socket> reader_;
};

// The bound stands in for the kernel's count only while it shows that the frame fits:
// unknown, or too high to show it, the kernel is asked, and a frame that fits goes
// whole either way, the bound then counting it.
TEST_F(DirectWriteTest, TheKernelIsAskedOnlyWhenTheBoundCannotShowTheFrameFits) {
  const int send_buffer = SendBufferSize(fd());
  ASSERT_GT(send_buffer, 64);
  const std::size_t room = static_cast<std::size_t>(send_buffer) / 2;
  struct Case {
    const char* name;
    UnsentBound before;
  };
  const Case cases[] = {
      {"unknown", {false, 0}},
      {"known and small", {true, 10}},
      // Stale: far more than the socket holds, so the kernel's answer replaces it.
      {"known and too high", {true, room}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnsentBound unsent = c.before;
    const DirectWriteResult result = WriteFrameDirect(fd(), send_buffer, "hello", false, unsent);
    EXPECT_FALSE(result.declined);
    EXPECT_EQ(result.error, 0);
    ASSERT_EQ(result.frame_size, 7u);
    EXPECT_EQ(result.written, 7u);
    EXPECT_EQ(Read(7), std::string("\x81\x05hello", 7));
    EXPECT_TRUE(unsent.known);
    if (c.before.known && c.before.bytes + 7 <= room) {
      EXPECT_EQ(unsent.bytes, c.before.bytes + 7);  // not asked: only counted on
    } else {
      EXPECT_LE(unsent.bytes, 7u + 7u);  // asked: what the kernel held, and this frame
    }
  }
}

// A frame larger than half the buffer never goes directly, and leaves the bound alone.
TEST_F(DirectWriteTest, AFrameThatCannotFitIsDeclinedWithoutAWrite) {
  UnsentBound unsent{true, 0};
  const DirectWriteResult result = WriteFrameDirect(fd(), 64, std::string(100, 'x'), true, unsent);
  EXPECT_TRUE(result.declined);
  EXPECT_EQ(result.written, 0u);
  EXPECT_TRUE(unsent.known);
  EXPECT_EQ(unsent.bytes, 0u);
}

}  // namespace
}  // namespace http::internal
