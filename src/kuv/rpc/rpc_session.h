// One platform connection of the RPC service: its WebSocket, its own analytics session
// and the traffic counters that are reported on that session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "analytics/analytics.h"
#include "http/websocket.h"
#include "kuv/rpc/rpc_inbox.h"
#include "util/error.h"

namespace kuv {

class RPCServiceSession {
 public:
  // Counters are reported at the first traffic after more than `report_interval` has
  // passed since the last report (or since the connection began).
  RPCServiceSession(std::shared_ptr<http::WebSocket> ws,
                    std::shared_ptr<analytics::IAnalyticsSession> session,
                    std::chrono::milliseconds report_interval, std::shared_ptr<RPCInbox> inbox);

  // Counts the message, then queues it on the connection's single writer. Fails when
  // the connection has already ended or is closing.
  util::Error Write(std::string text);
  // Counts a received message.
  void AddRecvBytes(std::size_t size);
  // Ends the connection's analytics session, once; the counters report no more.
  void EndAnalytics();
  // Ends the connection; its read loop then ends and removes it.
  void CloseNetwork();

  // "127.0.0.1:54321"
  const std::string& remote_address() const { return remote_address_; }
  // "127.0.0.1"
  const std::string& client_ip() const { return client_ip_; }
  // The connection's received messages on their way to the handlers.
  RPCInbox& inbox() const { return *inbox_; }

 private:
  void AddSendBytes(std::size_t size);
  // Sets the counters on the analytics session when they are due; `mu_` is held.
  void ReportLocked();

  const std::shared_ptr<http::WebSocket> ws_;
  const std::shared_ptr<analytics::IAnalyticsSession> session_;
  const std::chrono::milliseconds report_interval_;
  const std::shared_ptr<RPCInbox> inbox_;
  const std::string remote_address_;
  const std::string client_ip_;

  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;
  uint64_t send_count_ = 0;
  uint64_t send_bytes_ = 0;
  uint64_t recv_count_ = 0;
  uint64_t recv_bytes_ = 0;
  std::chrono::steady_clock::time_point last_report_;
  // Set once the analytics session has ended: messages still handled after the
  // connection's end must not reopen it.
  bool ended_ = false;
};

}  // namespace kuv
