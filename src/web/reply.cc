/*
 * Builds the JSON answers of the route handlers. The other helpers assemble an object and pass it
 * to `ReplyJSON`, the only one that writes to the context.
 */
#include "web/reply.h"

#include <string>
#include <utility>

namespace web {

void ReplyJSON(http::Context& ctx, int status, const util::JsonValue& value) {
  // Encoding comes before any write, so a failure can still replace `status` with 500.
  util::Result<std::string> encoded = util::EncodeJSON(value);
  if (!encoded.ok()) {
    util::JsonValue failure = util::JsonValue::EmptyObject();
    failure.Set("message", encoded.error().Message());
    util::Result<std::string> fallback = util::EncodeJSON(failure);
    // If even the failure text cannot be encoded, the client still gets a 500 with a valid JSON
    // body.
    ctx.Write(500, kContentTypeJSON, fallback.ok() ? std::move(*fallback) : std::string("{}"));
    return;
  }
  ctx.Write(status, kContentTypeJSON, std::move(*encoded));
}

void ReplyMessage(http::Context& ctx, int status, std::string_view message) {
  util::JsonValue object = util::JsonValue::EmptyObject();
  object.Set("message", std::string(message));
  ReplyJSON(ctx, status, object);
}

void ReplyDone(http::Context& ctx) { ReplyJSON(ctx, 200, util::JsonValue::EmptyObject()); }

void ReplyList(http::Context& ctx, int64_t total, util::JsonValue page) {
  util::JsonValue object = util::JsonValue::EmptyObject();
  object.Set("count", total);
  object.Set("list", std::move(page));
  ReplyJSON(ctx, 200, object);
}

}  // namespace web
