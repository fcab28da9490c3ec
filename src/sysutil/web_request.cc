/*
 * Builds and sends one JSON request, and on top of that turns the reply into success or an error
 * text. The lower call reports only failures to build or send and returns the response whatever
 * its status. The upper one judges the status: 200 goes to the caller's decoder, and other codes
 * become an error that carries the number.
 */
#include "sysutil/web_request.h"

#include <utility>

#include "util/excerpt.h"

namespace sysutil {
namespace {

bool IsHTTPAddress(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace

util::Result<util::HttpResponse> WebRequest(std::string_view method, std::string_view url,
                                            const QueryValues& query, const util::JsonValue* body,
                                            const RequestLimits& limits, std::stop_token stop) {
  util::HttpRequest request;
  if (body != nullptr) {
    // The body is encoded before the address is checked, so an encoding failure is the one
    // reported when both are wrong.
    util::Result<std::string> encoded = util::EncodeJSON(*body);
    if (!encoded.ok()) return util::Wrap(encoded.error(), "failed to create request body");
    request.body = std::move(*encoded);
  }
  if (method.empty() || !IsHTTPAddress(url)) {
    return util::Wrap(util::NewError("unsupported address " + util::Quote(url)),
                      "failed to create request");
  }
  request.method = std::string(method);
  request.url = std::string(url);
  const std::string query_text = util::BuildQuery(query);
  if (!query_text.empty()) {
    // An address that already has a query is extended: "/list?a=1" with b=2 becomes
    // "/list?a=1&b=2".
    request.url += (request.url.find('?') == std::string::npos ? "?" : "&");
    request.url += query_text;
  }
  request.headers.emplace_back("Content-Type", "application/json");
  request.connect_timeout = limits.connect_timeout;
  request.timeout = limits.timeout;
  util::Result<util::HttpResponse> response = util::DoHttpRequest(request, std::move(stop));
  if (!response.ok()) return util::Wrap(response.error(), "failed to perform request");
  return response;
}

util::Error WebRequestParse(std::string_view method, std::string_view url, const QueryValues& query,
                            const util::JsonValue* body, const ReplyDecoder& decode,
                            const RequestLimits& limits, std::stop_token stop) {
  util::Result<util::HttpResponse> response =
      WebRequest(method, url, query, body, limits, std::move(stop));
  if (!response.ok()) return response.error();
  if (response->status == 200) {
    // Without a decoder the body is not even parsed, so a 200 reply that is not JSON still
    // succeeds.
    if (!decode) return {};
    util::Result<util::JsonValue> value = util::ParseJSON(response->body);
    if (!value.ok()) return util::Wrap(value.error(), "failed to decode response");
    if (util::Error err = decode(*value)) return util::Wrap(err, "failed to decode response");
    return {};
  }
  // Other success codes such as 201 come here too and are returned as errors.
  std::string message;
  util::Result<util::JsonValue> value = util::ParseJSON(response->body);
  util::Error decode_error = value.error();
  if (value.ok()) {
    util::JsonObjectReader reader(*value);
    reader.Read("message", &message);
    // Replaces the parse result with the reader's, so a body that is not JSON and one the reader
    // rejects both fall back to the bare code. A 404 with plain text gives "response code: 404";
    // with a readable message the error starts with "404: ".
    decode_error = reader.error();
  }
  if (decode_error) return util::Errorf("response code: {}", response->status);
  // The answer of a server is quoted, not taken whole.
  return util::Errorf("{}: {}", response->status, util::Excerpt(message));
}

}  // namespace sysutil
