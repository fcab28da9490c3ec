// Writing one whole WebSocket frame straight to a connection's socket from the sending
// thread, when the kernel is sure to take it at once: the usual case of a peer that
// keeps up saves the hand-off to the connection's I/O thread. Internal to the http
// module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http::internal {

// Frames no larger than this may go directly; larger ones take the queue, which can
// wait for the socket.
constexpr std::size_t kDirectWriteMaxFrame = 16 << 10;

struct DirectWriteResult {
  // Bytes of the frame (header included) that the kernel took.
  std::size_t written = 0;
  std::size_t frame_size = 0;
  // The socket's own failure (a peer that is gone); 0 otherwise.
  int error = 0;
  // Nothing was tried: the socket still has enough unsent data that the frame might
  // not fit. The caller queues the message instead.
  bool declined = false;
};

// The most bytes a socket may hold unsent, as far as its one writer knows without
// asking the kernel: what the kernel held at the last look plus every byte written
// since (the kernel only ever sends some of them). A write by anyone else makes it
// unknown again.
struct UnsentBound {
  bool known = false;
  std::size_t bytes = 0;
};

// Sends `payload` as one unmasked, unfragmented text or binary frame (a server's frame
// without compression) on the non-blocking socket `fd`. Tries only when the bytes the
// socket holds and the frame together stay within half its send buffer (`send_buffer`
// bytes), so that a partial write is rare. The kernel is asked what the socket holds
// only when `unsent` cannot show that the frame fits; `unsent` follows the write.
DirectWriteResult WriteFrameDirect(int fd, int send_buffer, std::string_view payload, bool binary,
                                   UnsentBound& unsent);

// The bytes of that frame from `written` on: what a partial write left for the queue.
std::string FrameRemainder(std::string_view payload, bool binary, std::size_t written);

// The socket's send buffer size, or 0 when it cannot be read.
int SendBufferSize(int fd);

}  // namespace http::internal
