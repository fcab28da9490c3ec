// State shared by the server and its connections. Internal to the http module.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "http/router.h"
#include "http/server.h"
#include "http/worker_pool.h"

namespace http::internal {

// Something the server can close from outside its own strand.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void CloseNow() = 0;
};

struct ServerCore {
  ServerCore(ServerOptions server_options, std::shared_ptr<const Router> server_router,
             WorkerPool* pool)
      : options(std::move(server_options)), router(std::move(server_router)), workers(pool) {}

  // False when the server is already closed (the caller then closes itself).
  bool AddConnection(const std::shared_ptr<Closable>& connection) {
    std::lock_guard lock(mu);
    if (closed) return false;
    connections[connection.get()] = connection;
    return true;
  }
  void RemoveConnection(const Closable* connection) {
    std::lock_guard lock(mu);
    connections.erase(connection);
  }
  void AddWebSocket(const std::shared_ptr<Closable>& socket) {
    std::lock_guard lock(mu);
    websockets[socket.get()] = socket;
  }
  void RemoveWebSocket(const Closable* socket) {
    std::lock_guard lock(mu);
    websockets.erase(socket);
  }
  bool IsClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  const ServerOptions options;
  const std::shared_ptr<const Router> router;
  // Owned by the server, which joins it before anything that posts to it goes away.
  WorkerPool* const workers;
  std::uint16_t port = 0;  // set before the first connection is accepted

  std::mutex mu;
  bool closed = false;
  std::unordered_map<const Closable*, std::weak_ptr<Closable>> connections;
  std::unordered_map<const Closable*, std::weak_ptr<Closable>> websockets;
};

}  // namespace http::internal
