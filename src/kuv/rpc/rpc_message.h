// The messages of the platform channel. One WebSocket text message carries one
// `RPCMessage`; a request, an answer and a notice differ only in which keys they have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace kuv {

// The error of an answer. Codes 1 (time-out) and 2 (handler failure) are ours; the
// platform's own codes pass through unchanged.
struct RPCError {
  int64_t code = 0;
  std::string message;
  // Further data; not written when absent.
  std::optional<util::JsonValue> data;
};

// Codes this side puts into answers and time-outs.
inline constexpr int64_t kRPCCodeTimedOut = 1;
inline constexpr int64_t kRPCCodeHandlerFailed = 2;

// Keys are written in member order and left out when empty. "params" and "result" keep
// what arrived: number literals keep their text, so encoding them gives the raw bytes
// back (compacted). A present JSON null counts as present.
struct RPCMessage {
  std::string method;
  // A JSON array: the receiver first, then the method's parameters.
  std::optional<util::JsonValue> params;
  std::optional<util::JsonValue> result;
  std::optional<RPCError> error;
  std::string id;
};

enum class RPCMessageKind { kRequest, kAnswer, kInvalid };

// A request has a method and params; an answer has a result or an error, and an id.
// Requests are recognised first.
RPCMessageKind ClassifyRPCMessage(const RPCMessage& message);

util::Result<std::string> EncodeRPCMessage(const RPCMessage& message);

// A request or notice written straight from its parts, in two steps so that its id can
// be chosen last; together the same bytes as `EncodeRPCMessage` of the message with
// `method`, "params" [receiver, params...] and the id. The head fails only for a param
// that does not encode, with that param's failure.
util::Result<std::string> EncodeRPCRequestHead(std::string_view method, std::string_view receiver,
                                               const std::vector<util::JsonValue>& params);
// Ends a head with `id`; an empty id (a notice) is left out.
void EndRPCRequest(std::string_view id, std::string* head);
util::JsonValue RPCErrorToJSON(const RPCError& error);

// Exactly one JSON value. The JSON null decodes to an empty message; anything but an
// object or null, and members of the wrong type (an "id" that is a number), fail.
util::Result<RPCMessage> DecodeRPCMessage(std::string_view text);

// The two readers `DecodeRPCMessage` chooses between, apart so that tests can hold one
// against the other.
namespace rpc_internal {
// The usual answer, a result and an id, read straight from its text without a tree;
// nothing for any other text, which is then the general reader's to read or refuse.
std::optional<RPCMessage> ReadUsualAnswer(std::string_view text);
// The general reader: every message, and the wording of every failure.
util::Result<RPCMessage> DecodeRPCMessageInFull(std::string_view text);
}  // namespace rpc_internal

}  // namespace kuv
