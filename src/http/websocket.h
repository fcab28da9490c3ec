// A connection taken over by a route handler after a WebSocket handshake. Messages are
// read one after the other for as long as the peer stays. A small message sent while
// nothing waits to be written goes to the socket at once from the sending thread; the
// others go through a queue on the connection's strand, one write in flight at a time,
// and never overtake each other. There is no idle
// time-out, no compression and no message size limit. Closing the HTTP server leaves
// these connections open: their owner closes them. Destroying the server ends them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/headers.h"
#include "util/error.h"

namespace http {

class WebSocket {
 public:
  struct Handlers {
    // Each whole message, in order, on the connection's strand: hand long work to
    // another thread, since nothing else is read until this returns. An exception it
    // throws is logged and ends the connection.
    std::function<void(std::string message, bool binary)> on_message;
    // Once, when the connection has ended: empty for a close by either side, else the
    // failure that ended it.
    std::function<void(util::Error)> on_close;
  };

  virtual ~WebSocket() = default;

  // Starts reading. Call once, from the open callback or later.
  virtual void Start(Handlers handlers) = 0;
  // Queues a message. Fails, sending nothing, once the connection has ended or is
  // closing, or its server is gone ("connection is closed"), and when the message
  // would take the queue past its limit (see `SetWriteQueueLimit`).
  virtual util::Error Send(std::string message, bool binary = false) = 0;
  // Sends a close frame after the queued messages and ends the connection.
  virtual void Close() = 0;
  // True until the connection has ended or `Close` was called.
  virtual bool IsOpen() const = 0;
  // Ends the connection abortively (no close frame; on_close gets "write stalled for
  // <limit>") when one write has been in flight for longer than `limit`: a peer that
  // stops reading must not make the queue grow without bound. Zero, the default, waits
  // for ever. Takes effect for the write in flight too, measured from this call.
  virtual void SetWriteStallLimit(std::chrono::milliseconds limit) = 0;
  // The most bytes that may wait to be written, the message being written included: a
  // peer that reads, but slower than it is sent to, is dropped like a stalled one
  // (on_close and the failing `Send` get "write stalled: more than <bytes> bytes
  // queued"). A message larger than the limit still goes when nothing else waits. Zero,
  // the default, sets no limit.
  virtual void SetWriteQueueLimit(std::size_t bytes) = 0;
  // Reads nothing after the message being handled until `ResumeReading`, so that TCP
  // makes the peer wait: for a receiver whose own queue is full. Calls made on the
  // connection's strand (from on_message) take effect before the next read.
  virtual void PauseReading() = 0;
  virtual void ResumeReading() = 0;

  // The handshake request's target and headers, and the peer's address.
  virtual const std::string& target() const = 0;
  virtual const Headers& request_headers() const = 0;
  virtual const std::string& remote_address() const = 0;
};

// Called on a worker thread with the connection once the handshake has been answered.
using WebSocketOpen = std::function<void(std::shared_ptr<WebSocket>)>;

}  // namespace http
