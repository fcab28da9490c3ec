#include "kuv/rpc/rpc_message.h"

#include <utility>

#include "util/json_scanner.h"
#include "util/json_shape.h"
#include "util/json_text.h"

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

// Reads the usual answer, {"result":<value>,"id":"<id>"} in either order, straight
// from its text: the id and the keys plain printable ASCII, a string result too. Every
// other text is left to the general reader (which also words the failures), so what is
// read here is exactly what that reader makes of the same text.
class PlainAnswerReader {
 public:
  explicit PlainAnswerReader(std::string_view text) : text_(text) {}

  std::optional<RPCMessage> Read() {
    RPCMessage message;
    bool has_id = false;
    bool has_result = false;
    if (!Eat('{')) return std::nullopt;
    for (int member = 0; member < 2; ++member) {
      std::string_view key;
      if ((member == 1 && !Eat(',')) || !PlainString(&key) || !Eat(':')) return std::nullopt;
      if (key == "id" && !has_id) {
        std::string_view id;
        if (!PlainString(&id)) return std::nullopt;
        message.id = id;
        has_id = true;
      } else if (key == "result" && !has_result) {
        message.result = Value();
        if (!message.result) return std::nullopt;
        has_result = true;
      } else {
        return std::nullopt;
      }
    }
    if (!Eat('}')) return std::nullopt;
    SkipSpace();
    if (at_ != text_.size()) return std::nullopt;
    return message;
  }

 private:
  void SkipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  bool Eat(char c) {
    SkipSpace();
    if (at_ == text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  bool EatWord(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool PlainString(std::string_view* out) {
    if (!Eat('"')) return false;
    const size_t begin = at_;
    for (; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (c == '"') {
        *out = text_.substr(begin, at_ - begin);
        ++at_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c > 0x7e) return false;
    }
    return false;
  }

  std::optional<util::JsonValue> Value() {
    SkipSpace();
    if (at_ == text_.size()) return std::nullopt;
    const char first = text_[at_];
    if (first == '"') {
      std::string_view text;
      if (!PlainString(&text)) return std::nullopt;
      return util::JsonValue(text);
    }
    if (first == '{' || first == '[') return Container();
    if (EatWord("true")) return util::JsonValue(true);
    if (EatWord("false")) return util::JsonValue(false);
    if (EatWord("null")) return util::JsonValue();
    const size_t begin = at_;
    while (at_ < text_.size() &&
           std::string_view("0123456789+-.eE").find(text_[at_]) != std::string_view::npos) {
      ++at_;
    }
    const std::string_view literal = text_.substr(begin, at_ - begin);
    if (!util::json_internal::IsJsonNumber(literal)) return std::nullopt;
    return util::JsonValue::NumberLiteral(std::string(literal));
  }

  // An array or object, kept as its compact text as the general reader keeps it. The
  // message's own object is one level of the general reader's depth limit: a result as
  // deep as that limit allows on its own is left to that reader, which refuses it.
  std::optional<util::JsonValue> Container() {
    const size_t begin = at_;
    size_t depth = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') {
        at_ = util::json_internal::EndOfJsonString(text_, at_);
      } else if (c == '{' || c == '[') {
        if (++depth + 1 > util::json_internal::kMaxNestingDepth) return std::nullopt;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        util::Result<std::string> compact = util::CompactJSON(text_.substr(begin, at_ - begin));
        if (!compact.ok()) return std::nullopt;
        return util::JsonValue::Raw(std::move(*compact));
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  size_t at_ = 0;
};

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

namespace rpc_internal {

std::optional<RPCMessage> ReadUsualAnswer(std::string_view text) {
  return PlainAnswerReader(text).Read();
}

util::Result<RPCMessage> DecodeRPCMessageInFull(std::string_view text) {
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

}  // namespace rpc_internal

util::Result<RPCMessage> DecodeRPCMessage(std::string_view text) {
  if (std::optional<RPCMessage> answer = rpc_internal::ReadUsualAnswer(text)) {
    return std::move(*answer);
  }
  return rpc_internal::DecodeRPCMessageInFull(text);
}

}  // namespace kuv
