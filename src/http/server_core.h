// State shared by the server and its connections. Internal to the http module.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "http/router.h"
#include "http/server.h"
#include "util/worker_pool.h"

namespace http::internal {

// Something the server can close from outside its own strand.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void CloseNow() = 0;
};

// An upgraded connection as the server's teardown sees it: the owner may keep the
// connection after the server is gone, so the server must be able to end it and free
// its I/O objects (which belong to the I/O context) itself.
class Detachable {
 public:
  virtual ~Detachable() = default;
  // Ends the connection for good (after the I/O threads have stopped) and tells its
  // owner.
  virtual void EndWithServer() = 0;
};

// The I/O objects of an upgraded connection, kept apart from it so that whichever of
// the connection and the server goes first frees them while the I/O context exists.
class IoObjects {
 public:
  virtual ~IoObjects() = default;
  // Destroys the socket, timers and executors. Called once, under `io_mu` held for
  // writing, while the I/O context still exists and no I/O thread runs them.
  virtual void Release() = 0;
};

struct ServerCore {
  ServerCore(ServerOptions server_options, std::shared_ptr<const Router> server_router,
             util::WorkerPool* pool)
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
  bool IsClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  // Upgraded connections. The I/O objects are registered until they are released.
  void AddWebSocket(const void* key, const std::shared_ptr<Detachable>& socket,
                    std::shared_ptr<IoObjects> io) {
    {
      std::lock_guard lock(mu);
      websockets[key] = socket;
    }
    std::unique_lock io_lock(io_mu);
    io_objects[key] = std::move(io);
  }
  // From the connection's destructor: frees its I/O objects unless the server already
  // did.
  void RemoveWebSocket(const void* key) {
    {
      std::lock_guard lock(mu);
      websockets.erase(key);
    }
    std::shared_ptr<IoObjects> io;
    std::unique_lock io_lock(io_mu);
    const auto it = io_objects.find(key);
    if (it == io_objects.end()) return;
    io = std::move(it->second);
    io_objects.erase(it);
    io->Release();
  }

  // Runs `post` (which hands work to an executor of the I/O context) unless the I/O
  // objects were released with the server; false then.
  template <typename Post>
  bool WithLiveIo(Post&& post) {
    std::shared_lock io_lock(io_mu);
    if (io_released) return false;
    post();
    return true;
  }

  // Logs a failure of the server's own threads at ERROR.
  void ReportFailure(std::string_view message) const;

  const ServerOptions options;
  const std::shared_ptr<const Router> router;
  // Owned by the server, which joins it before anything that posts to it goes away.
  util::WorkerPool* const workers;
  std::uint16_t port = 0;  // set before the first connection is accepted

  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu;
  bool closed = false;
  std::unordered_map<const Closable*, std::weak_ptr<Closable>> connections;
  std::unordered_map<const void*, std::weak_ptr<Detachable>> websockets;

  // Guards the I/O context's lifetime for everything outside the server's threads:
  // held for reading to post to it, for writing to free I/O objects and to release
  // them all when the server goes.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::shared_mutex io_mu;
  bool io_released = false;
  std::unordered_map<const void*, std::shared_ptr<IoObjects>> io_objects;
};

}  // namespace http::internal
