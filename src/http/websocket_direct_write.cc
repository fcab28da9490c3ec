/*
 * Builds a WebSocket frame header on the stack and hands it, with the caller's payload, to one
 * gathering `sendmsg`, so the payload is not copied first. The write goes ahead only when a bound
 * on the socket's unsent bytes shows room; otherwise the frame is declined and none of it is sent.
 * After a partial write, the caller passes the written count back to get the rest of the same
 * frame. The caller keeps the bound between calls and must let one thread write at a time.
 */
#include "http/websocket_direct_write.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace http::internal {

namespace {

constexpr std::uint8_t kFinalFrame = 0x80;
constexpr std::uint8_t kTextOpcode = 0x1;
constexpr std::uint8_t kBinaryOpcode = 0x2;

struct FrameHeader {
  std::array<std::uint8_t, 10> bytes{};
  std::size_t size = 0;
};

// RFC 6455 section 5.2, for a frame a server sends: never masked.
FrameHeader EncodeHeader(std::size_t payload_size, bool binary) {
  FrameHeader header;
  header.bytes[0] = kFinalFrame | (binary ? kBinaryOpcode : kTextOpcode);
  if (payload_size < 126) {
    header.bytes[1] = static_cast<std::uint8_t>(payload_size);
    header.size = 2;
  } else if (payload_size <= 0xFFFF) {
    // A 300-byte payload gets 126 here, then 0x01 and 0x2C: high byte first.
    header.bytes[1] = 126;
    header.bytes[2] = static_cast<std::uint8_t>(payload_size >> 8);
    header.bytes[3] = static_cast<std::uint8_t>(payload_size);
    header.size = 4;
  } else {
    header.bytes[1] = 127;
    for (int i = 0; i < 8; ++i) {
      header.bytes[2 + i] = static_cast<std::uint8_t>(payload_size >> (8 * (7 - i)));
    }
    header.size = 10;
  }
  return header;
}

}  // namespace

std::string FrameRemainder(std::string_view payload, bool binary, std::size_t written) {
  const FrameHeader header = EncodeHeader(payload.size(), binary);
  std::string frame(reinterpret_cast<const char*>(header.bytes.data()), header.size);
  frame.append(payload);
  // The clamp keeps `substr` from throwing; a fully written frame leaves an empty string.
  return frame.substr(std::min(written, frame.size()));
}

int SendBufferSize(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  // A size of 0 leaves no room, so `WriteFrameDirect` declines each frame.
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) return 0;
  return size;
}

DirectWriteResult WriteFrameDirect(int fd, int send_buffer, std::string_view payload, bool binary,
                                   UnsentBound& unsent) {
  const FrameHeader header = EncodeHeader(payload.size(), binary);
  DirectWriteResult result;
  result.frame_size = header.size + payload.size();
  // The kernel counts its own overhead against the buffer too: half of it leaves room
  // for that. Should it still take only part, the rest is queued (see the session).
  const std::size_t room = send_buffer > 0 ? static_cast<std::size_t>(send_buffer) / 2 : 0;
  if (result.frame_size > kDirectWriteMaxFrame || result.frame_size > room) {
    result.declined = true;
    return result;
  }
  // With a 64000-byte buffer, room is 32000: a bound of 30000 cannot admit a 4000-byte frame, but
  // if the kernel now reports 10000, it goes.
  if (!unsent.known || unsent.bytes + result.frame_size > room) {
    int held = 0;
    if (ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) {
      unsent.known = false;
      result.declined = true;
      return result;
    }
    unsent.known = true;
    unsent.bytes = static_cast<std::size_t>(held);
    if (unsent.bytes + result.frame_size > room) {
      result.declined = true;
      return result;
    }
  }
  std::array<iovec, 2> parts{{
      {const_cast<std::uint8_t*>(header.bytes.data()), header.size},
      {const_cast<char*>(payload.data()), payload.size()},
  }};
  msghdr message{};
  message.msg_iov = parts.data();
  // An empty message still needs its two header bytes sent.
  message.msg_iovlen = payload.empty() ? 1 : 2;
  ssize_t sent;
  do {
    // MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE, which would
    // by default end the process.
    sent = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    unsent.known = false;
    // A full socket took nothing, so the whole message can still be queued.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      result.declined = true;
    } else {
      result.error = errno;
    }
    return result;
  }
  result.written = static_cast<std::size_t>(sent);
  unsent.bytes += result.written;
  // The rest of a partial frame goes through the connection's own writes.
  if (result.written < result.frame_size) unsent.known = false;
  return result;
}

}  // namespace http::internal
