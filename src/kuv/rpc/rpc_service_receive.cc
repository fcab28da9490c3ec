// The platform's side of the channel: the handshake, each connection's messages, and
// the requests and answers they carry.
#include <exception>
#include <utility>

#include "kuv/rpc/rpc_handshake.h"
#include "kuv/rpc/rpc_inbox.h"
#include "kuv/rpc/rpc_service_core.h"
#include "util/excerpt.h"

namespace kuv {
namespace {

constexpr char kTextPlain[] = "text/plain; charset=utf-8";
// The number a WebSocket frame header gives a binary message.
constexpr int kBinaryMessage = 2;
// Messages up to this size are decoded on the reading thread, so that an answer can be
// handed on from there; larger ones are decoded by a worker.
constexpr std::size_t kAnswerOnReaderLimit = 64 << 10;

}  // namespace

void RPCServiceCore::ServeHandshake(http::Context& ctx) {
  const std::string ip = ClientIP(ctx.request().remote_address);
  int status = 403;
  util::Error refused = CheckRPCHandshake(ctx.request().headers);
  if (!refused && !ctx.request().websocket_handshake) {
    status = 400;
    refused = util::NewError("not a websocket handshake");
  }
  if (refused) {
    LogAndReport(util::Wrapf(refused, "failed to upgrade {} to websockets", ip).Message());
    ctx.Write(status, kTextPlain, status == 403 ? "403 Forbidden" : "400 Bad Request");
    return;
  }
  ctx.UpgradeWebSocket([weak = weak_from_this()](std::shared_ptr<http::WebSocket> ws) {
    if (auto core = weak.lock()) {
      core->OpenConnection(ws);
    } else {
      ws->Close();
    }
  });
}

void RPCServiceCore::OpenConnection(const std::shared_ptr<http::WebSocket>& ws) {
  std::shared_ptr<analytics::IAnalyticsSession> analytics_session;
  if (analytics_) {
    analytics_session =
        analytics_->NewSession({"control.rpc.session", {{"ip", ClientIP(ws->remote_address())}}});
  }
  ws->SetWriteStallLimit(options_.write_stall_limit);
  ws->SetWriteQueueLimit(options_.write_queue_limit);
  // The connection's read loop: messages are handled one after the other, off the
  // I/O threads. While the inbox is full nothing more is read from the connection.
  std::weak_ptr<http::WebSocket> weak_ws = ws;
  auto inbox = std::make_shared<RPCInbox>(
      pool_, RPCInbox::Limits{options_.inbox_max_messages, options_.inbox_max_bytes},
      [weak_ws](bool pause) {
        if (std::shared_ptr<http::WebSocket> socket = weak_ws.lock()) {
          if (pause) {
            socket->PauseReading();
          } else {
            socket->ResumeReading();
          }
        }
      });
  auto session = std::make_shared<RPCServiceSession>(ws, std::move(analytics_session),
                                                     options_.report_interval, inbox);
  AddConnection(session);

  std::weak_ptr<RPCServiceCore> weak = weak_from_this();
  http::WebSocket::Handlers handlers;
  handlers.on_message = [weak, session, inbox](std::string text, bool binary) {
    const std::size_t size = text.size();
    if (!binary && size <= kAnswerOnReaderLimit) {
      // An answer's listener only hands it on: while nothing of this connection waits,
      // it runs here, on the reading thread, rather than on a worker woken for it.
      util::Result<RPCMessage> message = DecodeRPCMessage(text);
      if (message.ok()) {
        const bool answer = ClassifyRPCMessage(*message) == RPCMessageKind::kAnswer;
        auto handle = [weak, session, size, message = std::move(*message)] {
          if (auto core = weak.lock()) core->OnDecodedMessage(*session, size, message);
        };
        if (answer && inbox->RunNowIfIdle(handle)) return;
        inbox->PostMessage(size, std::move(handle));
        return;
      }
    }
    inbox->PostMessage(size, [weak, session, text = std::move(text), binary] {
      if (auto core = weak.lock()) core->OnMessage(*session, text, binary);
    });
  };
  handlers.on_close = [weak, session](util::Error err) {
    if (auto core = weak.lock()) {
      core->EndConnection(session, std::move(err));
    } else {
      session->EndAnalytics();
    }
  };
  ws->Start(std::move(handlers));
}

void RPCServiceCore::EndConnection(const std::shared_ptr<RPCServiceSession>& session,
                                   util::Error err) {
  // The end does not wait behind the messages still in the inbox (a handler may never
  // return): the connection leaves the table at once, and what is still queued is
  // handled as it comes, its answers going to the connections that remain. Off the I/O
  // thread, which must not wait for the logger; on this one once the pool has shut down.
  auto end = [self = shared_from_this(), session, err = std::move(err)] {
    self->OnReadEnd(session, err);
  };
  if (!pool_->Post(end)) end();
}

void RPCServiceCore::OnReadEnd(const std::shared_ptr<RPCServiceSession>& session,
                               const util::Error& err) {
  const util::Error cause = err ? err : util::NewError("connection closed");
  LogAndReport(util::Wrapf(cause, "failed to read websocket message from {}", session->client_ip())
                   .Message());
  RemoveConnection(session);
  session->EndAnalytics();
  session->CloseNetwork();
}

void RPCServiceCore::OnMessage(RPCServiceSession& session, const std::string& text, bool binary) {
  const std::string& ip = session.client_ip();
  if (binary) {
    const std::string warning =
        fmt::format("received websocket message {} from {}", kBinaryMessage, ip);
    logger_->Warning(warning);
    if (analytics_) analytics_->Event({"control.rpc.error", {{"error", warning}}});
    return;
  }
  util::Result<RPCMessage> message = DecodeRPCMessage(text);
  if (!message.ok()) {
    LogAndReport(
        util::Wrapf(message.error(), "failed to unmarshal rpc message from {}", ip).Message());
    return;
  }
  OnDecodedMessage(session, text.size(), *message);
}

void RPCServiceCore::OnDecodedMessage(RPCServiceSession& session, std::size_t size,
                                      const RPCMessage& message) {
  const std::string& ip = session.client_ip();
  session.AddRecvBytes(size);
  switch (ClassifyRPCMessage(message)) {
    case RPCMessageKind::kRequest:
      if (util::Error err = HandleRequest(session, size, message)) {
        LogAndReport(util::Wrapf(err, "failed to process rpc request {} from {}",
                                 util::Excerpt(message.method), ip)
                         .Message());
      }
      break;
    case RPCMessageKind::kAnswer:
      if (util::Error err = HandleAnswer(message)) {
        LogAndReport(util::Wrapf(err, "failed to process rpc result {} from {}",
                                 util::Excerpt(message.id), ip)
                         .Message());
      }
      break;
    case RPCMessageKind::kInvalid:
      LogAndReport(fmt::format("received invalid rpc message from {}", ip));
      break;
  }
}

util::Error RPCServiceCore::HandleRequest(RPCServiceSession& session, std::size_t size,
                                          const RPCMessage& message) {
  // A null "params" reads as an empty list, as null does for every field.
  const util::JsonValue& params = *message.params;
  if (!params.is_null() && !params.is_array()) return util::NewError("params is not an array");
  if (params.is_null() || params.AsArray().empty()) {
    return util::NewError("params array is empty");
  }
  const util::JsonValue::Array& items = params.AsArray();
  std::string receiver;
  if (!items.front().is_null() && !items.front().is_string()) {
    return util::NewError("params receiver is not a string");
  }
  receiver = items.front().AsString();

  // Every handler of a receiver, in registration order; for the empty receiver, those
  // of every receiver, one receiver after the other.
  std::vector<std::shared_ptr<const RPCListenerRequestLater>> handlers;
  std::vector<bool> first;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = closes_;
    const auto take = [&](const std::vector<HandlerEntry>& entries) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        handlers.push_back(entries[i].handler);
        first.push_back(i == 0);
      }
    };
    const auto by_method = requests_.find(message.method);
    if (!receiver.empty()) {
      if (by_method != requests_.end()) {
        const auto entries = by_method->second.find(receiver);
        if (entries != by_method->second.end()) take(entries->second);
      }
      if (handlers.empty()) {
        return util::NewError("no listener for receiver [" + util::Excerpt(receiver) + "]");
      }
    } else if (by_method != requests_.end()) {
      for (const auto& [name, entries] : by_method->second) take(entries);
    }
  }

  const std::vector<util::JsonValue> rest(items.begin() + 1, items.end());
  auto answers = std::make_shared<RPCRequestAnswers>(
      weak_from_this(),
      RPCRequestOrigin{message.id, message.method, session.client_ip(), generation}, first,
      pending_answers_);
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    const RPCReply reply(answers, i);
    // A handler that throws must not take a worker thread (and the process) with it.
    try {
      (*handlers[i])(RPCRequest{rest, first[i]}, reply);
    } catch (const std::exception& e) {
      reply(util::NewError(e.what()));
    } catch (...) {
      reply(util::NewError("unknown exception"));
    }
  }
  answers->Finish(session.inbox(), size);
  return util::Error();
}

void RPCServiceCore::SendAnswer(const RPCRequestOrigin& origin, const RPCAnswer& answer) {
  if (answer.ok() && !answer->has_value()) return;
  util::Error failed;
  if (!answer.ok()) {
    std::lock_guard lock(mu_);
    if (closes_ != origin.generation) return;
    if (util::Error err = SendErrorLocked(origin.id, answer.error())) {
      failed = util::Wrap(err, "failed to send error result");
    }
  } else if (util::Result<std::string> encoded = util::EncodeJSON(**answer); !encoded.ok()) {
    failed = util::Wrap(encoded.error(), "failed to marshal result");
  } else {
    RPCMessage message;
    message.result = util::JsonValue::Raw(std::move(*encoded));
    message.id = origin.id;
    std::lock_guard lock(mu_);
    if (closes_ != origin.generation) return;
    std::size_t delivered = 0;
    failed = SendMessageLocked(message, &delivered);
  }
  if (failed) {
    LogAndReport(util::Wrapf(failed, "failed to process rpc request {} from {}",
                             util::Excerpt(origin.method), origin.client_ip)
                     .Message());
  }
}

util::Error RPCServiceCore::HandleAnswer(const RPCMessage& message) {
  std::optional<RPCListenerResultHere> listener = TakeWaiting(message.id);
  if (!listener) return util::NewError("no listener");
  if (!*listener) return util::Error();
  // It may run on the reading thread: a listener that throws must not end the
  // connection, nor leave its inbox taken.
  try {
    (*listener)(message.result, message.error, SettleOnReadingThread());
  } catch (const std::exception& e) {
    return util::Errorf("listener failed: {}", e.what());
  } catch (...) {
    return util::NewError("listener failed");
  }
  return util::Error();
}

}  // namespace kuv
