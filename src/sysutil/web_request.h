// JSON requests to the store's web API and to the local agent.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/http_client.h"
#include "util/json.h"

namespace sysutil {

// Query values; those with an empty value are not sent.
using QueryValues = std::map<std::string, std::string>;

struct RequestLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};
};

// Decodes a 200 reply into the caller's record.
using ReplyDecoder = std::function<util::Error(const util::JsonValue&)>;

// Sends `method` to `url` with the query values, Content-Type "application/json" and,
// when given, `body` encoded as JSON. Failures: "failed to create request body: ...",
// "failed to create request: ...", "failed to perform request: ..." (also when `stop` is
// triggered meanwhile). Any status is an answer.
util::Result<util::HttpResponse> WebRequest(std::string_view method, std::string_view url,
                                            const QueryValues& query, const util::JsonValue* body,
                                            const RequestLimits& limits, std::stop_token stop = {});

// WebRequest, then: status 200 decodes the body with `decode` when one is given
// ("failed to decode response: ..."); any other status fails with "<code>: <message>"
// from a {"message": ...} body, or "response code: <code>" when the body is not one.
util::Error WebRequestParse(std::string_view method, std::string_view url, const QueryValues& query,
                            const util::JsonValue* body, const ReplyDecoder& decode,
                            const RequestLimits& limits, std::stop_token stop = {});

}  // namespace sysutil
