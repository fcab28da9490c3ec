// The channel to the platform, the product's user-interface process. The platform
// connects to the WebSocket route "/v1/extension/rpc" (as often as it likes: everything
// sent goes to every open connection). Extensions' scripts send it requests and notices
// through `SendRequest`; module instances register handlers for the requests it sends.
//
// Handlers and result listeners run without the service's mutex, so they may send
// requests and register handlers themselves. Handlers run on the service's worker
// threads; a result listener runs on the connection's reading thread when nothing of that
// connection waits before its answer, else on a worker. The messages of one connection
// are handled in arrival order; a handler that answers later (after a wait for the
// network) lets the next one be handled meanwhile.
//
// Each script of an extension registers its own handlers under the extension's id: a
// request for the extension reaches every handler of the method registered for it, in
// the order of their registration (the scripts' load order), and gets one answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "http/router.h"
#include "kuv/rpc/rpc_err.h"
#include "kuv/rpc/rpc_message.h"
#include "util/error.h"
#include "util/json.h"
#include "util/logger.h"

namespace kuv {

// What a handler answers: a result, nothing, or a failure (sent as code 2, or as an
// `RPCErr` chooses).
using RPCAnswer = util::Result<std::optional<util::JsonValue>>;

// A handler of platform requests. It gets the items of "params" after the receiver, as
// they arrived (number literals keep their text; `util::EncodeJSON` of an item gives
// its raw JSON), and returns its answer.
using RPCListenerRequest = std::function<RPCAnswer(const std::vector<util::JsonValue>& params)>;

// One platform request as a handler that may answer later sees it.
struct RPCRequest {
  // The items of "params" after the receiver; valid during the call only.
  const std::vector<util::JsonValue>& params;
  // Whether this handler is the first of its receiver's that the request reaches. An
  // extension whose scripts all have a module hears the module's requests once per
  // script; work done for the extension as a whole (a query, a log line, a notice to the
  // platform) is the first one's.
  bool first;
};

class RPCRequestAnswers;

// Takes one handler's answer, now or later, on any thread. Only the first call counts;
// let go uncalled, it answers nothing. The request is answered once every handler it
// reached has answered: failures first (joined, in call order), else the first result
// of each receiver (several receivers' results as one array), else nothing.
class RPCReply {
 public:
  RPCReply(std::shared_ptr<RPCRequestAnswers> answers, std::size_t slot);
  void operator()(RPCAnswer answer) const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// A handler that gives its answer to `reply` and returns at once; the answer may come
// later, from another thread (the end of an update check).
using RPCListenerRequestLater = std::function<void(const RPCRequest& request, RPCReply reply)>;

// Receives the platform's answer to a request: its "result" as it arrived (absent when
// the answer had none) and its "error". A time-out gives code 1 "Timed out". It may be
// called on an I/O thread: it must return at once, handing longer work to a thread of
// its own.
using RPCListenerResult =
    std::function<void(std::optional<util::JsonValue> result, std::optional<RPCError> error)>;

// Given to a listener with the answer: runs `settle` on the thread that read the answer
// as soon as that read is done, before the thread waits for anything else, and lent out
// meanwhile (should `settle` run long, a stand-in serves that thread's connections).
// `settle` gets false instead when the thread stopped first, and must then hand its
// work on. Answers false, leaving `settle` untouched, where the answer was not read on
// such a thread (it waited for a worker, or timed out): the listener hands its work on.
using RPCSettleHere = std::function<bool(std::function<void(bool on_reading_thread)>&& settle)>;

// A result listener that may have its work settled on the reading thread.
using RPCListenerResultHere =
    std::function<void(std::optional<util::JsonValue> result, std::optional<RPCError> error,
                       const RPCSettleHere& settle_here)>;

// Names one registration, so that only its owner can remove it.
using RPCHandlerToken = uint64_t;

struct RPCServiceOptions {
  // How long a request waits for its answer.
  std::chrono::milliseconds answer_timeout{10'000};
  // How long messages sent before any platform connection wait for the first one.
  std::chrono::milliseconds startup_queue_time{10'000};
  // Least time between two reports of a connection's counters.
  std::chrono::milliseconds report_interval{30'000};
  // A platform connection whose one write has been in flight this long has stopped
  // reading: it is dropped rather than let its queue grow for every sender. Zero keeps
  // such a connection for ever.
  std::chrono::milliseconds write_stall_limit{10'000};
  // The most bytes waiting to be written to one platform connection: one that reads,
  // but slower than the system sends, is dropped like a stalled one before its backlog
  // grows without bound. Zero sets no limit.
  std::size_t write_queue_limit = 32 << 20;
  // The most messages, and bytes, of one connection that wait for a handler (the one
  // being handled included) or for their answer. A full inbox stops reading that
  // connection until it has drained to half, so that TCP makes the platform wait. Zero
  // sets no limit.
  std::size_t inbox_max_messages = 1024;
  std::size_t inbox_max_bytes = 16 << 20;
  // Threads that run handlers and listeners.
  std::size_t min_workers = 2;
  std::size_t max_workers = 256;
};

// A snapshot for status pages and tests.
struct RPCServiceStats {
  std::size_t connections = 0;
  std::size_t waiting_requests = 0;
  std::size_t registered_handlers = 0;
  std::size_t queued_messages = 0;
  // Received messages waiting for a handler or being handled, over all connections.
  std::size_t inbox_messages = 0;
  std::size_t inbox_bytes = 0;
  // Platform requests whose handlers returned before they all answered.
  std::size_t pending_answers = 0;
  bool startup_queue_open = false;
  uint64_t last_id = 0;
};

class RPCServiceCore;

class RPCService {
 public:
  // Use `NewRPCService`.
  RPCService(std::shared_ptr<util::Logger> logger,
             std::shared_ptr<analytics::IAnalyticsSession> analytics, RPCServiceOptions options);
  // Closes the service and joins its threads. When the last reference goes on one of
  // those threads (inside a handler or a listener), they are joined on another thread
  // once that handler has returned.
  ~RPCService();
  RPCService(const RPCService&) = delete;
  RPCService& operator=(const RPCService&) = delete;

  // Adds `handler` for (method, receiver), after those registered for the pair before.
  // The empty receiver stands for every extension in requests, never here.
  RPCHandlerToken Register(const std::string& method, const std::string& receiver,
                           RPCListenerRequest handler);
  RPCHandlerToken RegisterLater(const std::string& method, const std::string& receiver,
                                RPCListenerRequestLater handler);
  // Removes the handler that `token` registered; the pair's others stay.
  void Unregister(const std::string& method, const std::string& receiver, RPCHandlerToken token);

  // Sends a request (with `listener`, which then gets exactly one answer or the
  // time-out) or a notice (without). `params` follow the receiver in "params".
  util::Error SendRequest(const std::string& receiver, const std::string& method,
                          const std::vector<util::JsonValue>& params,
                          RPCListenerResult listener = nullptr);
  // A request whose listener is also given the answer's `RPCSettleHere`.
  util::Error SendRequestWithHook(const std::string& receiver, const std::string& method,
                                  const std::vector<util::JsonValue>& params,
                                  RPCListenerResultHere listener);

  // Closes every connection and forgets every handler, waiting request and queued
  // message. Listeners of waiting requests are not called, and answers to platform
  // requests that come afterwards are dropped. The route stays: a platform that connects
  // again gets a fresh connection.
  void Close();

  RPCServiceStats Stats() const;

 private:
  friend util::Result<std::shared_ptr<RPCService>> NewRPCService(
      const http::RouteGroup&, std::shared_ptr<util::Logger>,
      std::shared_ptr<analytics::IAnalyticsSession>, RPCServiceOptions);

  struct Threads;
  std::shared_ptr<RPCServiceCore> core_;
  std::unique_ptr<Threads> threads_;
};

// Makes the service, opens its start-up queue and adds GET "/v1/extension/rpc" to
// `group`. It has no failure of its own.
util::Result<std::shared_ptr<RPCService>> NewRPCService(
    const http::RouteGroup& group, std::shared_ptr<util::Logger> logger,
    std::shared_ptr<analytics::IAnalyticsSession> analytics, RPCServiceOptions options = {});

}  // namespace kuv
