// The state behind `RPCService`, shared with the tasks, timers and connections that
// outlive a call. Internal to the RPC service.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/analytics.h"
#include "http/websocket.h"
#include "kuv/rpc/rpc_request_answers.h"
#include "kuv/rpc/rpc_service.h"
#include "kuv/rpc/rpc_session.h"
#include "util/error.h"
#include "util/logger.h"
#include "util/worker_pool.h"

namespace kuv {

// The `RPCSettleHere` of every answer: it lends the thread that read the answer, and
// answers false anywhere else.
const RPCSettleHere& SettleOnReadingThread();

class RPCServiceCore : public std::enable_shared_from_this<RPCServiceCore> {
 public:
  RPCServiceCore(std::shared_ptr<util::Logger> logger,
                 std::shared_ptr<analytics::IAnalyticsSession> analytics, RPCServiceOptions options,
                 std::shared_ptr<util::WorkerPool> pool,
                 std::shared_ptr<boost::asio::io_context> timers);

  RPCHandlerToken Register(const std::string& method, const std::string& receiver,
                           RPCListenerRequestLater handler);
  void Unregister(const std::string& method, const std::string& receiver, RPCHandlerToken token);
  util::Error SendRequest(const std::string& receiver, const std::string& method,
                          const std::vector<util::JsonValue>& params,
                          RPCListenerResultHere listener);
  void Close();
  RPCServiceStats Stats() const;

  // Starts the timer that closes the start-up queue.
  void StartStartupQueueTimer();
  void CloseStartupQueue();

  // The route: checks and upgrades the handshake.
  void ServeHandshake(http::Context& ctx);
  // Writes `text` at "ERROR" and sends it as "control.rpc.error".
  void LogAndReport(const std::string& text);
  // Sends the answer of a platform request, unless the service was closed since the
  // request came; a failure to send it is logged and reported.
  void SendAnswer(const RPCRequestOrigin& origin, const RPCAnswer& answer);

 private:
  struct HandlerEntry {
    RPCHandlerToken token = 0;
    std::shared_ptr<const RPCListenerRequestLater> handler;
  };
  // Receiver to its handlers, in the order they were registered.
  using Receivers = std::unordered_map<std::string, std::vector<HandlerEntry>>;
  // Every request waits equally long, so deadlines come due in the order of sending:
  // one timer watches the oldest, and taking a request out is only a table erase. Under
  // steady traffic a deadline comes due with nearly every request, so the timer sweeps at
  // most once per sweep period instead of waking for each (a time-out may come that much
  // late).
  struct Deadline {
    std::chrono::steady_clock::time_point at;
    uint64_t id = 0;
  };

  // Connections (rpc_service_receive.cc).
  void OpenConnection(const std::shared_ptr<http::WebSocket>& ws);
  void OnMessage(RPCServiceSession& session, const std::string& text, bool binary);
  void OnDecodedMessage(RPCServiceSession& session, std::size_t size, const RPCMessage& message);
  // The connection's reading has ended: its end is handled without waiting for its inbox.
  void EndConnection(const std::shared_ptr<RPCServiceSession>& session, util::Error err);
  void OnReadEnd(const std::shared_ptr<RPCServiceSession>& session, const util::Error& err);
  // Calls every handler the request reaches; its answer is sent once all have answered.
  util::Error HandleRequest(RPCServiceSession& session, std::size_t size,
                            const RPCMessage& message);
  util::Error HandleAnswer(const RPCMessage& message);

  void AddConnection(const std::shared_ptr<RPCServiceSession>& session);
  void RemoveConnection(const std::shared_ptr<RPCServiceSession>& session);
  // Removes the sessions in `failed`; `mu_` is held.
  void RemoveConnectionsLocked(const std::vector<std::shared_ptr<RPCServiceSession>>& failed);

  // Sending; `mu_` is held. `delivered` counts the connections that took the message
  // (a queued message counts as one).
  util::Error SendMessageLocked(const RPCMessage& message, std::size_t* delivered);
  util::Error SendTextLocked(std::string text, std::size_t* delivered);
  util::Error SendErrorLocked(const std::string& id, const util::Error& err);

  // Takes a waiting request out; never waits for the time-out watcher.
  std::optional<RPCListenerResultHere> TakeWaiting(const std::string& id);
  // On the timer thread: waits for the oldest deadline, or stops when none is left.
  void ArmWatcher();
  void OnDeadlines();

  const std::shared_ptr<util::Logger> logger_;
  const std::shared_ptr<analytics::IAnalyticsSession> analytics_;
  const RPCServiceOptions options_;
  const std::shared_ptr<util::WorkerPool> pool_;
  const std::shared_ptr<boost::asio::io_context> timers_;

  // Guards the connections, handlers, start-up queue and ids, and every write.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<RPCServiceSession>> sessions_;
  std::unordered_map<std::string, Receivers> requests_;
  // Counts the closes; see RPCRequestOrigin.
  uint64_t closes_ = 0;
  // Guards the waiting requests; taken after `mu_` when both are held.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  mutable std::mutex waiting_mu_;
  std::unordered_map<std::string, RPCListenerResultHere> results_;
  std::deque<Deadline> deadlines_;
  bool watcher_armed_ = false;
  const std::shared_ptr<boost::asio::steady_timer> watcher_;
  // On the timer thread only: the earliest time of the next sweep.
  std::chrono::steady_clock::time_point next_sweep_;
  // None once closed.
  std::optional<std::vector<std::string>> queue_ = std::vector<std::string>();
  std::shared_ptr<boost::asio::steady_timer> queue_timer_;
  uint64_t last_id_ = 0;
  RPCHandlerToken last_token_ = 0;
  // Platform requests whose answers are still to come after their handlers returned.
  const std::shared_ptr<std::atomic<std::size_t>> pending_answers_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace kuv
