/*
 * Reads the path id, the paging values and the JSON body of a request. The helpers that take the
 * context answer 400 before they return an error, while `DecodeRequestBody` and `ParseDecimal`
 * leave the answer to their caller. Both ways of reading a body go through `ParseRequestBody`, so
 * they agree on what counts as empty.
 */
#include "web/route_helpers.h"

#include <charconv>
#include <optional>

#include "util/excerpt.h"
#include "util/strings.h"
#include "web/reply.h"

namespace web {
namespace {

// One paging value: the default when absent, else the parsed value or a 400.
util::Result<int64_t> QueryInteger(http::Context& ctx, const char* key, int64_t fallback) {
  const std::optional<std::string> raw = ctx.Query(key);
  // Only an absent key gets the default: "?limit=" is present but empty, and `ParseDecimal`
  // refuses it.
  if (!raw) return fallback;
  int64_t value = 0;
  if (!ParseDecimal(*raw, &value)) {
    std::string name = key;
    ReplyMessage(ctx, 400, "Invalid " + name + " parameter");
    // The client is told only the parameter's name; the excerpt of its value goes into the
    // returned error.
    return util::Errorf("invalid {} parameter {}", name, util::Excerpt(*raw));
  }
  return value;
}

}  // namespace

// `*out` is written only on success, so a caller's value survives a false return.
bool ParseDecimal(const std::string& text, int64_t* out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // One sign at most is removed: "+-5" leaves "-5", which the unsigned parse below refuses.
    digits.remove_prefix(1);
  }
  // Catches both the empty text and a lone sign.
  if (digits.empty()) return false;
  // Parsed as unsigned so that the most negative value still fits.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // `from_chars` stops at the first non-digit without an error, so "12a" is caught only by the end
  // check. A magnitude beyond 64 bits shows up in `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    // The negative side reaches one further: "-9223372036854775808" has the magnitude
    // `kMaxPositive + 1` and is set directly, since negating it as a signed value would overflow.
    // "-9223372036854775809" is refused.
    if (magnitude > kMaxPositive + 1) return false;
    *out = magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    *out = static_cast<int64_t>(magnitude);
  }
  return true;
}

util::Result<std::string> UtilGetParamID(http::Context& ctx) {
  const std::string_view id = ctx.Param("id");
  if (id.empty()) {
    ReplyMessage(ctx, 400, "Missing ID");
    return util::NewError("missing id");
  }
  return std::string(id);
}

util::Result<QueryList> UtilGetQueryList(http::Context& ctx) {
  QueryList list;
  util::Result<int64_t> limit = QueryInteger(ctx, "limit", list.limit);
  // Returning before `offset` is read keeps it to one answer: with both values bad, only the
  // limit's 400 is written.
  if (!limit.ok()) return limit.error();
  util::Result<int64_t> offset = QueryInteger(ctx, "offset", list.offset);
  if (!offset.ok()) return offset.error();
  list.limit = *limit;
  list.offset = *offset;
  return list;
}

util::Error DecodeRequestBody(const std::string& body,
                              const std::function<util::Error(const util::JsonValue&)>& decode) {
  return DecodeRequestBody(body, util::JsonShape::Any(), decode);
}

namespace {

util::Result<util::JsonValue> ParseRequestBody(std::string_view body,
                                               const util::JsonShape& shape) {
  // Trimming serves only this test; the body is parsed as it came.
  if (util::TrimChars(body, " \t\r\n").empty()) return util::NewError("EOF");
  return util::ParseFirstJSON(body, shape);
}

}  // namespace

util::Error DecodeRequestBody(const std::string& body, const util::JsonShape& shape,
                              const std::function<util::Error(const util::JsonValue&)>& decode) {
  util::Result<util::JsonValue> value = ParseRequestBody(body, shape);
  if (!value.ok()) return value.error();
  // The parsed value ends with this call, so `decode` must copy out what it wants to keep.
  return decode(*value);
}

util::Error UtilReadRequest(http::Context& ctx,
                            const std::function<util::Error(const util::JsonValue&)>& decode) {
  return UtilReadRequest(ctx, util::JsonShape::Any(), decode);
}

util::Error UtilReadRequest(http::Context& ctx, const util::JsonShape& shape,
                            const std::function<util::Error(const util::JsonValue&)>& decode) {
  // What the decoder reads is in the document, and then in the record: the body goes
  // once it is parsed.
  util::Result<util::JsonValue> value = ParseRequestBody(ctx.TakeRequestBody(), shape);
  // Parse and decode failures join here and share one 400. An empty body gives "failed to decode
  // request: EOF".
  const util::Error cause = value.ok() ? decode(*value) : value.error();
  if (!cause) return {};
  util::Error err = util::Wrap(cause, "failed to decode request");
  ReplyMessage(ctx, 400, err.Message());
  return err;
}

}  // namespace web
