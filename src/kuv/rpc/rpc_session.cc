/*
 * Wraps one WebSocket and counts its traffic in both directions. Each count may trigger a report
 * to the analytics session, until `EndAnalytics` stops that for good. `mu_` guards the counters
 * and is released before the socket is written to.
 */
#include "kuv/rpc/rpc_session.h"

#include <utility>

#include "kuv/rpc/rpc_handshake.h"

namespace kuv {

// The addresses are read through the members, as `ws` has been moved from; `ws_` must stay
// declared before them.
RPCServiceSession::RPCServiceSession(std::shared_ptr<http::WebSocket> ws,
                                     std::shared_ptr<analytics::IAnalyticsSession> session,
                                     std::chrono::milliseconds report_interval,
                                     std::shared_ptr<RPCInbox> inbox)
    : ws_(std::move(ws)),
      session_(std::move(session)),
      report_interval_(report_interval),
      inbox_(std::move(inbox)),
      remote_address_(ws_->remote_address()),
      client_ip_(ClientIP(remote_address_)),
      last_report_(std::chrono::steady_clock::now()) {}

util::Error RPCServiceSession::Write(std::string text) {
  // Counted before sending, so a message the socket refuses is included.
  AddSendBytes(text.size());
  return ws_->Send(std::move(text));
}

void RPCServiceSession::CloseNetwork() { ws_->Close(); }

void RPCServiceSession::AddSendBytes(std::size_t size) {
  std::lock_guard lock(mu_);
  send_bytes_ += size;
  ++send_count_;
  ReportLocked();
}

void RPCServiceSession::AddRecvBytes(std::size_t size) {
  std::lock_guard lock(mu_);
  recv_bytes_ += size;
  ++recv_count_;
  ReportLocked();
}

void RPCServiceSession::EndAnalytics() {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = true;
  if (session_) session_->End();
}

void RPCServiceSession::ReportLocked() {
  if (ended_) return;
  const auto now = std::chrono::steady_clock::now();
  // Nothing is reported on a quiet connection, as only traffic leads here. The counters are
  // running totals and are not reset by a report.
  if (now - last_report_ <= report_interval_) return;
  last_report_ = now;
  if (!session_) return;
  session_->SetProperties({{"recv.count", recv_count_},
                           {"recv.bytes", recv_bytes_},
                           {"send.count", send_count_},
                           {"send.bytes", send_bytes_}});
}

}  // namespace kuv
