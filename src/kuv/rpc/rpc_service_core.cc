/*
 * Keeps the handlers, connections and waiting requests of the RPC service and moves messages
 * between them. A request is encoded, given an id if it has a listener, and written to every
 * connection, or put in the start-up queue while that is open and nobody is connected. Its
 * listener then leaves `results_` by one of several ways: an answer, the deadline sweep, a send
 * that reached nobody, or `Close`. `mu_` covers sending and the tables, `waiting_mu_` the waiting
 * requests; where both are needed, `mu_` is taken first. Timer work runs on `timers_` and holds
 * the core weakly, so a pending wait does not keep it alive.
 */
#include "kuv/rpc/rpc_service_core.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "http/io_thread.h"

namespace kuv {

namespace asio = boost::asio;

namespace {

// The longest a time-out may come late; short answer times (tests) sweep more often.
constexpr std::chrono::steady_clock::duration kLongestSweepPeriod = std::chrono::milliseconds(250);

}  // namespace

const RPCSettleHere& SettleOnReadingThread() {
  // Only an I/O thread can be lent; a worker or the timer thread answers false.
  static const RPCSettleHere hook = [](std::function<void(bool)>&& settle) {
    // On false `settle` has not been moved from, so the caller still holds it and can run it
    // elsewhere.
    if (!http::CanLendThisIoThread()) return false;
    http::PostLentToThisIoThread(std::move(settle));
    return true;
  };
  return hook;
}

// `watcher_` is built from the member `timers_`, not the parameter, which has been moved from by
// then. This relies on the header declaring `timers_` before `watcher_`.
RPCServiceCore::RPCServiceCore(std::shared_ptr<util::Logger> logger,
                               std::shared_ptr<analytics::IAnalyticsSession> analytics,
                               RPCServiceOptions options, std::shared_ptr<util::WorkerPool> pool,
                               std::shared_ptr<asio::io_context> timers)
    : logger_(std::move(logger)),
      analytics_(std::move(analytics)),
      options_(options),
      pool_(std::move(pool)),
      timers_(std::move(timers)),
      watcher_(std::make_shared<asio::steady_timer>(*timers_)) {}

RPCHandlerToken RPCServiceCore::Register(const std::string& method, const std::string& receiver,
                                         RPCListenerRequestLater handler) {
  // Shared, because `HandleRequest` copies the pointers under the lock and calls the handlers
  // after releasing it: one that is unregistered meanwhile stays alive until its call is over.
  auto shared = std::make_shared<const RPCListenerRequestLater>(std::move(handler));
  std::lock_guard lock(mu_);
  // Tokens start at 1, so the default token 0 of a `HandlerEntry` is never handed out.
  const RPCHandlerToken token = ++last_token_;
  requests_[method][receiver].push_back(HandlerEntry{token, std::move(shared)});
  return token;
}

void RPCServiceCore::Unregister(const std::string& method, const std::string& receiver,
                                RPCHandlerToken token) {
  std::shared_ptr<const RPCListenerRequestLater> released;  // let go of it outside the lock
  // Must stay below `released`: locals are destroyed in reverse order, so the lock is given up
  // before the handler is.
  std::lock_guard lock(mu_);
  const auto by_method = requests_.find(method);
  if (by_method == requests_.end()) return;
  const auto by_receiver = by_method->second.find(receiver);
  if (by_receiver == by_method->second.end()) return;
  std::vector<HandlerEntry>& entries = by_receiver->second;
  const auto entry = std::find_if(entries.begin(), entries.end(),
                                  [token](const HandlerEntry& e) { return e.token == token; });
  if (entry == entries.end()) return;
  released = std::move(entry->handler);
  entries.erase(entry);
  // Emptied entries are pruned from the inside out, so names no longer in use do not pile up.
  // `entries` dangles after this erase and must not be used again.
  if (entries.empty()) by_method->second.erase(by_receiver);
  if (by_method->second.empty()) requests_.erase(by_method);
}

// Without a listener the id stays empty and nothing is stored, so no answer is expected. `mu_` is
// held from choosing the id to the last write, which keeps requests on each connection in id
// order.
util::Error RPCServiceCore::SendRequest(const std::string& receiver, const std::string& method,
                                        const std::vector<util::JsonValue>& params,
                                        RPCListenerResultHere listener) {
  // Written straight into the frame, outside the lock; only the id is chosen under it.
  util::Result<std::string> text = EncodeRPCRequestHead(method, receiver, params);
  if (!text.ok()) return util::Wrap(text.error(), "failed to marshal params");

  // A listener that is not kept goes after the lock: what it holds may reach back here.
  RPCListenerResultHere dropped;
  std::string id;
  std::lock_guard lock(mu_);
  if (listener) {
    id = std::to_string(++last_id_);
    // Stored before the writes, so that an answer never finds it missing; answers take
    // it out under their own lock and never wait for a write.
    std::lock_guard waiting(waiting_mu_);
    results_.emplace(id, std::move(listener));
    // Pushed under both locks from a clock that never runs backwards, with the same time-out for
    // each request, so the front of the deque is the oldest deadline. `OnDeadlines` relies on that
    // order.
    deadlines_.push_back({std::chrono::steady_clock::now() + options_.answer_timeout, last_id_});
    // The flag lets one request at a time start the watcher; later ones only add their deadline.
    // Arming is posted because `watcher_` and `next_sweep_` are used on the timer thread without a
    // lock.
    if (!watcher_armed_) {
      watcher_armed_ = true;
      asio::post(*timers_, [weak = weak_from_this()] {
        if (auto core = weak.lock()) core->ArmWatcher();
      });
    }
  }
  EndRPCRequest(id, &*text);
  std::size_t delivered = 0;
  util::Error err = SendTextLocked(std::move(*text), &delivered);
  if (!err) return util::Error();
  // With no listener any failed connection is reported to the caller. With one, say two of three
  // connections took the text: `delivered` is 2, the failure is logged and the call succeeds.
  if (id.empty()) return err;
  if (delivered == 0) {
    // Sent nowhere: nothing will answer it. Its deadline finds it gone.
    {
      std::lock_guard waiting(waiting_mu_);
      const auto it = results_.find(id);
      // The deadline sweep needs only `waiting_mu_`, so it may have taken the entry while this
      // call was writing.
      if (it != results_.end()) {
        dropped = std::move(it->second);
        results_.erase(it);
      }
    }
    return err;
  }
  // A request that reached a connection will be answered there: keep its listener and
  // only tell about the connections that failed.
  logger_->Err(util::Wrapf(err, "request {} reached only some connections", id));
  return util::Error();
}

util::Error RPCServiceCore::SendMessageLocked(const RPCMessage& message, std::size_t* delivered) {
  util::Result<std::string> text = EncodeRPCMessage(message);
  if (!text.ok()) return util::Wrap(text.error(), "failed to marshal message");
  return SendTextLocked(std::move(*text), delivered);
}

// `*delivered` must be 0 on entry, since the loop only adds to it. With the queue closed and no
// connection, nothing is written and it stays 0.
util::Error RPCServiceCore::SendTextLocked(std::string text, std::size_t* delivered) {
  if (queue_ && sessions_.empty()) {
    queue_->push_back(std::move(text));
    *delivered = 1;
    return util::Error();
  }
  std::vector<util::Error> failures;
  std::vector<std::shared_ptr<RPCServiceSession>> failed;
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    const std::shared_ptr<RPCServiceSession>& session = sessions_[i];
    // The last connection takes the text itself.
    util::Error err =
        i + 1 == sessions_.size() ? session->Write(std::move(text)) : session->Write(text);
    if (err) {
      session->CloseNetwork();
      failures.push_back(
          util::Wrapf(err, "{}: failed to write message", session->remote_address()));
      // Collected instead of erased here, because an erase would shift `sessions_` under the index
      // and change which connection is last.
      failed.push_back(session);
    } else {
      ++*delivered;
    }
  }
  // A connection that took no message is closed or closing: the next messages do not try
  // it again (its end may still wait for its turn).
  RemoveConnectionsLocked(failed);
  return util::JoinErrors(failures);
}

void RPCServiceCore::RemoveConnectionsLocked(
    const std::vector<std::shared_ptr<RPCServiceSession>>& failed) {
  for (const std::shared_ptr<RPCServiceSession>& session : failed) {
    const auto it = std::find(sessions_.begin(), sessions_.end(), session);
    // A session may be removed twice, first after a failed write and again when its reading ends.
    // The second time does nothing and logs nothing.
    if (it == sessions_.end()) continue;
    sessions_.erase(it);
    logger_->Debug(session->remote_address() + ": websocket connection removed");
  }
}

// A plain error goes out with the general handler code and an empty object as data. An `RPCErr`
// replaces the code, and the data only if it carries some; the message text comes from `err` in
// both cases.
util::Error RPCServiceCore::SendErrorLocked(const std::string& id, const util::Error& err) {
  RPCError error{kRPCCodeHandlerFailed, err.Message(), util::JsonValue::EmptyObject()};
  if (const RPCErr* chosen = util::As<RPCErr>(err)) {
    error.code = chosen->Code();
    if (chosen->Data()) error.data = chosen->Data();
  }
  RPCMessage message;
  message.error = std::move(error);
  message.id = id;
  std::size_t delivered = 0;
  return SendMessageLocked(message, &delivered);
}

// Finding and erasing under one lock means a listener is handed out once: if two connections
// answer the same id, the second gets nullopt. The listener is returned so that it runs without
// the lock. Its deadline stays queued and is skipped when due.
std::optional<RPCListenerResultHere> RPCServiceCore::TakeWaiting(const std::string& id) {
  std::lock_guard lock(waiting_mu_);
  const auto it = results_.find(id);
  if (it == results_.end()) return std::nullopt;
  RPCListenerResultHere listener = std::move(it->second);
  results_.erase(it);
  return listener;
}

void RPCServiceCore::ArmWatcher() {
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(waiting_mu_);
    if (deadlines_.empty()) {
      // Cleared under the same lock that saw the deque empty. Otherwise a request added in between
      // would find the flag still set and its deadline would go unwatched.
      watcher_armed_ = false;
      return;
    }
    // If the oldest deadline is at 10.00 s and the next sweep at 10.20 s, the timer waits until
    // 10.20 s and takes everything due by then in one go.
    at = std::max(deadlines_.front().at, next_sweep_);
  }
  watcher_->expires_at(at);
  watcher_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed or closed
    if (auto core = weak.lock()) core->OnDeadlines();
  });
}

void RPCServiceCore::OnDeadlines() {
  std::vector<RPCListenerResultHere> expired;
  const auto now = std::chrono::steady_clock::now();
  // A time-out of 400 ms gives a sweep period of 100 ms; from 1 s upwards the 250 ms limit
  // applies.
  next_sweep_ = now + std::min<std::chrono::steady_clock::duration>(kLongestSweepPeriod,
                                                                    options_.answer_timeout / 4);
  {
    std::lock_guard lock(waiting_mu_);
    while (!deadlines_.empty() && deadlines_.front().at <= now) {
      // Requests answered in time were taken out already and are skipped here.
      const auto it = results_.find(std::to_string(deadlines_.front().id));
      deadlines_.pop_front();
      if (it == results_.end()) continue;
      expired.push_back(std::move(it->second));
      results_.erase(it);
    }
  }
  for (RPCListenerResultHere& listener : expired) {
    if (!listener) continue;
    // Listeners run on the pool, so a slow one does not hold up the timer thread, and with no lock
    // held they may call back into the service.
    pool_->Post([listener = std::move(listener)] {
      listener(std::nullopt, RPCError{kRPCCodeTimedOut, "Timed out", std::nullopt},
               SettleOnReadingThread());
    });
  }
  ArmWatcher();
}

void RPCServiceCore::StartStartupQueueTimer() {
  auto timer = std::make_shared<asio::steady_timer>(*timers_, options_.startup_queue_time);
  // The handler holds the timer itself, so it lives until the wait ends even if `queue_timer_` is
  // let go first.
  timer->async_wait([weak = weak_from_this(), timer](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto core = weak.lock()) core->CloseStartupQueue();
  });
  std::lock_guard lock(mu_);
  queue_timer_ = std::move(timer);
}

// Drops the queued texts unsent. Requests among them keep their listeners, which time out as
// usual.
void RPCServiceCore::CloseStartupQueue() {
  std::lock_guard lock(mu_);
  queue_.reset();
}

void RPCServiceCore::AddConnection(const std::shared_ptr<RPCServiceSession>& session) {
  std::lock_guard lock(mu_);
  sessions_.push_back(session);
  logger_->Debug(session->remote_address() + ": websocket connection created");
  // The first connection gets the whole queue, in order and under the same lock as its entry in
  // the table, so no newer message can overtake the queued ones. Later connections find the queue
  // closed.
  if (queue_) {
    std::vector<util::Error> failures;
    for (std::string& text : *queue_) {
      if (util::Error err = session->Write(std::move(text))) {
        failures.push_back(
            util::Wrapf(err, "{}: failed to write queued message", session->remote_address()));
      }
    }
    if (util::Error err = util::JoinErrors(failures)) logger_->Err(err);
    queue_.reset();
  }
}

void RPCServiceCore::RemoveConnection(const std::shared_ptr<RPCServiceSession>& session) {
  std::lock_guard lock(mu_);
  RemoveConnectionsLocked({session});
}

void RPCServiceCore::Close() {
  std::vector<std::shared_ptr<RPCServiceSession>> sessions;
  std::unordered_map<std::string, Receivers> requests;
  std::unordered_map<std::string, RPCListenerResultHere> results;
  {
    std::lock_guard lock(mu_);
    // `SendAnswer` compares this count with the one noted when the request came, so answers to
    // requests from before the close are dropped.
    ++closes_;
    for (const std::shared_ptr<RPCServiceSession>& session : sessions_) session->CloseNetwork();
    {
      std::lock_guard waiting(waiting_mu_);
      // Listeners still waiting are released without being called. An armed watcher wakes later,
      // finds no deadlines and disarms itself.
      results.swap(results_);
      deadlines_.clear();
    }
    if (queue_timer_) {
      // An asio timer must not be used from two threads at once, so the cancel is posted to the
      // timer's own context.
      asio::post(*timers_, [timer = std::move(queue_timer_)] { timer->cancel(); });
    }
    queue_.reset();
    sessions.swap(sessions_);
    requests.swap(requests_);
  }
  // Handlers, listeners and sessions are released here, outside the lock: their destructors may
  // reach back into the service.
}

RPCServiceStats RPCServiceCore::Stats() const {
  std::lock_guard lock(mu_);
  RPCServiceStats stats;
  stats.connections = sessions_.size();
  {
    std::lock_guard waiting(waiting_mu_);
    stats.waiting_requests = results_.size();
  }
  for (const auto& [method, receivers] : requests_) {
    for (const auto& [receiver, entries] : receivers) stats.registered_handlers += entries.size();
  }
  // An atomic outside both locks, so this number may be slightly out of step with the others.
  stats.pending_answers = pending_answers_->load();
  for (const std::shared_ptr<RPCServiceSession>& session : sessions_) {
    stats.inbox_messages += session->inbox().messages();
    stats.inbox_bytes += session->inbox().bytes();
  }
  stats.startup_queue_open = queue_.has_value();
  stats.queued_messages = queue_ ? queue_->size() : 0;
  stats.last_id = last_id_;
  return stats;
}

void RPCServiceCore::LogAndReport(const std::string& text) {
  logger_->Error(text);
  if (analytics_) analytics_->Event({"control.rpc.error", {{"error", text}}});
}

}  // namespace kuv
