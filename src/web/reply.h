// The shapes every route handler answers with: one compact JSON object with the
// content type below.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/context.h"
#include "util/json.h"

namespace web {

inline constexpr char kContentTypeJSON[] = "application/json; charset=utf-8";

// `value` encoded; a value that cannot be encoded answers 500 with the failure's text.
void ReplyJSON(http::Context& ctx, int status, const util::JsonValue& value);
// {"message": message}
void ReplyMessage(http::Context& ctx, int status, std::string_view message);
// 200 {}: a command that succeeded.
void ReplyDone(http::Context& ctx);
// 200 {"count": total, "list": page}
void ReplyList(http::Context& ctx, int64_t total, util::JsonValue page);

}  // namespace web
