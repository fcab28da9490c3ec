#include "kuv/rpc/rpc_message.h"

#include <utility>

#include "util/json_shape.h"

namespace kuv {
namespace {

util::Error DecodeRPCError(const util::JsonValue& value, std::optional<RPCError>* out) {
  // A null error is no error at all: the answer then has only its result.
  if (value.is_null()) return util::Error();
  if (!value.is_object()) return util::JsonTypeError(value, "RPCError");
  RPCError error;
  util::JsonObjectReader reader(value);
  reader.Read("code", &error.code);
  reader.Read("message", &error.message);
  util::JsonValue data;
  reader.Read("data", &data);
  if (reader.Has("data")) error.data = std::move(data);
  if (util::Error err = reader.error()) return err;
  *out = std::move(error);
  return util::Error();
}

// Present members are kept even when they are the JSON null: an answer whose result is
// null is still an answer.
std::optional<util::JsonValue> ReadPresent(util::JsonObjectReader& reader, std::string_view key) {
  if (!reader.Has(key)) return std::nullopt;
  util::JsonValue value;
  reader.Read(key, &value);
  return value;
}

}  // namespace

RPCMessageKind ClassifyRPCMessage(const RPCMessage& message) {
  if (!message.method.empty() && message.params.has_value()) return RPCMessageKind::kRequest;
  if ((message.result.has_value() || message.error.has_value()) && !message.id.empty()) {
    return RPCMessageKind::kAnswer;
  }
  return RPCMessageKind::kInvalid;
}

util::JsonValue RPCErrorToJSON(const RPCError& error) {
  util::JsonValue object = util::JsonValue::EmptyObject();
  object.Set("code", error.code);
  object.Set("message", error.message);
  if (error.data) object.Set("data", *error.data);
  return object;
}

util::Result<std::string> EncodeRPCMessage(const RPCMessage& message) {
  util::JsonValue object = util::JsonValue::EmptyObject();
  if (!message.method.empty()) object.Set("method", message.method);
  if (message.params) object.Set("params", *message.params);
  if (message.result) object.Set("result", *message.result);
  if (message.error) object.Set("error", RPCErrorToJSON(*message.error));
  if (!message.id.empty()) object.Set("id", message.id);
  return util::EncodeJSON(object);
}

util::Result<std::string> EncodeRPCRequestHead(std::string_view method, std::string_view receiver,
                                               const std::vector<util::JsonValue>& params) {
  // Room for the whole request, its id included, when the parameters are texts already
  // (as forwarded calls' arguments are): the frame is then written without growing.
  std::size_t size = method.size() + receiver.size() + 64;
  for (const util::JsonValue& param : params) size += param.text().size() + 1;
  std::string text;
  text.reserve(size);
  text += '{';
  // Strings always encode.
  if (!method.empty()) {
    text += R"("method":)";
    (void)util::AppendJSON(util::JsonValue(method), &text);
    text += ',';
  }
  text += R"("params":[)";
  (void)util::AppendJSON(util::JsonValue(receiver), &text);
  for (const util::JsonValue& param : params) {
    text += ',';
    if (util::Error err = util::AppendJSON(param, &text)) return err;
  }
  text += ']';
  return text;
}

void EndRPCRequest(std::string_view id, std::string* head) {
  if (!id.empty()) {
    *head += R"(,"id":)";
    (void)util::AppendJSON(util::JsonValue(id), head);
  }
  *head += '}';
}

util::Result<RPCMessage> DecodeRPCMessage(std::string_view text) {
  // Results, error data and the parameters after the receiver pass through as their
  // text; nothing else of a message is built.
  using util::JsonShape;
  static const JsonShape shape =
      JsonShape::Record({{"method", JsonShape::String()},
                         {"params", JsonShape::List(JsonShape::Raw())},
                         {"result", JsonShape::Raw()},
                         {"error", JsonShape::Record({{"code", JsonShape::Number()},
                                                      {"message", JsonShape::String()},
                                                      {"data", JsonShape::Raw()}})},
                         {"id", JsonShape::String()}});
  util::Result<util::JsonValue> parsed = util::ParseJSON(text, shape);
  if (!parsed.ok()) return parsed.error();
  RPCMessage message;
  util::JsonObjectReader reader(*parsed);
  reader.Read("method", &message.method);
  message.params = ReadPresent(reader, "params");
  message.result = ReadPresent(reader, "result");
  reader.ReadWith("error", &message.error, DecodeRPCError);
  reader.Read("id", &message.id);
  if (util::Error err = reader.error()) return err;
  return message;
}

}  // namespace kuv
