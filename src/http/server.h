// The HTTP/1.1 server: one listener, I/O threads that only move bytes, and handlers
// run on a worker pool. Request headers must arrive within a time limit and may take up
// to 1 MiB; bodies have no limit; "Expect: 100-continue" is answered; HEAD answers carry
// the length of the body they leave out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.h"
#include "util/error.h"

namespace http {

struct ServerOptions {
  // "ip:port"; port 0 picks a free one.
  std::string address = "127.0.0.1:0";
  // Time allowed for reading a request's headers (also the idle time between requests
  // on a kept-alive connection).
  std::chrono::milliseconds header_timeout{10'000};
  std::size_t header_limit = 1 << 20;
  int io_threads = 2;
  std::size_t min_workers = 4;
  std::size_t max_workers = 1024;
  // An I/O thread lent out (`PostLentToThisIoThread`) that has not come back after this
  // long is given up: a fresh thread runs its connections from then on, and it ends on
  // its own once its task returns, if ever. Until then a stand-in polls for it. What is
  // lent is a script settling a promise, which the engine stops past its run limit
  // (10 s, noticed within a tenth of it) and leaves behind 2 s after the stop: past
  // this, a task that is still away is one that ignores its stop.
  std::chrono::milliseconds replace_lent_io_thread_after{15'000};
  // Answer 403 to requests whose Host header names anything but the loopback interface.
  bool loopback_hosts_only = true;
  // Where failures of the server's own threads go (an exception that escaped the code
  // serving a connection, which is then closed): an ERROR line. Standard error when
  // unset.
  std::function<void(std::string_view message)> error_log;
};

class Server {
 public:
  Server(ServerOptions options, std::shared_ptr<const Router> router);
  // Closes everything, WebSocket connections included (their owners get `on_close`,
  // and what they send later fails), and joins every thread. Dropping the last
  // reference on one of the server's own threads (a handler) hands the teardown to
  // another thread, since a thread cannot join itself.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Fails like "listen tcp 127.0.0.1:80: address already in use".
  util::Error Listen();
  // The bound port; 0 before `Listen` succeeded.
  std::uint16_t port() const;
  // "127.0.0.1:40321" once listening.
  std::string bound_address() const;

  // Accepts and serves until `Close`, then returns an empty error; any other end of
  // accepting is returned as the error.
  util::Error Serve();

  // Closes the listener and every HTTP connection at once, without waiting for the
  // handlers that run; may be called from a handler. Upgraded connections stay open.
  void Close();
  bool closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
