// The answers of the handlers that one platform request reached, gathered until the
// last of them has answered and then sent as the request's one answer. Internal to the
// RPC service.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kuv/rpc/rpc_inbox.h"
#include "kuv/rpc/rpc_service.h"

namespace kuv {

class RPCServiceCore;

// What a request's answer needs to know of the request.
struct RPCRequestOrigin {
  std::string id;
  std::string method;
  // The connection's client, for the log line of an answer that could not be sent.
  std::string client_ip;
  // The service's count of closes when the request came: an answer that comes after a
  // close is dropped, since the platform it was for has gone with its connections.
  uint64_t generation = 0;
};

class RPCRequestAnswers {
 public:
  // `first[i]` tells whether the i-th handler reached is the first of its receiver's;
  // `pending` counts the requests still waiting for answers after their handlers
  // returned.
  RPCRequestAnswers(std::weak_ptr<RPCServiceCore> core, RPCRequestOrigin origin,
                    std::vector<bool> first, std::shared_ptr<std::atomic<std::size_t>> pending);
  RPCRequestAnswers(const RPCRequestAnswers&) = delete;
  RPCRequestAnswers& operator=(const RPCRequestAnswers&) = delete;

  // The answer of handler `slot`, given once.
  void Give(std::size_t slot, RPCAnswer answer);
  // Called once every handler has returned. While answers are still to come, the
  // request stays counted in its connection's inbox (`bytes` its size), so that a
  // platform's flood of requests that wait stops its connection's reading as a flood
  // of queued ones does.
  void Finish(RPCInbox& inbox, std::size_t bytes);

  // Failures first (joined in call order), else the first result of each receiver (one
  // alone, several as one array), else nothing.
  static RPCAnswer Combine(const std::vector<std::optional<RPCAnswer>>& answers,
                           const std::vector<bool>& first);

 private:
  // One of the answers, or Finish, has come; the last sends the request's answer.
  void Arrive();
  void Complete();

  const std::weak_ptr<RPCServiceCore> core_;
  const RPCRequestOrigin origin_;
  const std::vector<bool> first_;
  const std::shared_ptr<std::atomic<std::size_t>> pending_;
  // Each slot is written once, by its own giver, before its arrival; the last arrival
  // reads them all.
  std::vector<std::optional<RPCAnswer>> answers_;
  // The slots and Finish still to arrive.
  std::atomic<std::size_t> remaining_;
  // Set by Finish before its arrival when answers are still to come.
  std::optional<RPCInbox::Hold> hold_;
};

}  // namespace kuv
