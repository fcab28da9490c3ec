// Outbound HTTP over libcurl: one easy handle per request, http and https only, at most
// 10 redirects, no automatic decompression, a time limit on every request, and
// cancellation through the caller's stop token.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace util {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Far above any document the system fetches into memory (update lists, store and agent
// answers), far below what would hurt the machine.
inline constexpr size_t kMaxBodyInMemory = 32 * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // Sent when non-empty, with any method (a GET may carry a body).
  std::string body;
  std::chrono::milliseconds connect_timeout{10'000};
  // Whole request; zero means none, and then the request is bounded by `low_speed_time`
  // (30 s when that is zero too).
  std::chrono::milliseconds timeout{30'000};
  // Abort when fewer than 1 byte/s arrives for this long; zero turns the check off.
  std::chrono::seconds low_speed_time{0};
  // The most of a body kept in memory (requests without a sink): a longer answer fails
  // with "response body is larger than N bytes" instead of growing the process without
  // end.
  size_t max_body_size = kMaxBodyInMemory;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  // The last value of a header, matched without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

// Streams the body to `sink` instead of keeping it; returning false from `sink`
// aborts the transfer.
using HttpBodySink = std::function<bool(std::string_view chunk)>;

// Called once with the final answer's status and headers, right before the first chunk
// of its body reaches the sink (never for an answer without a body); returning false
// ends the transfer there.
using HttpHeadersCheck = std::function<bool(int status, const HttpHeaders& headers)>;

// The failure of a request whose stop token was triggered.
const Error& ErrCanceled();

// Fails only when no answer was received (connection refused, time-out, cancelled,
// bad address); any status is an answer. A transfer ended by the caller's sink or
// headers check is not a failure: the response holds what had arrived.
Result<HttpResponse> DoHttpRequest(const HttpRequest& request, std::stop_token stop = {});
Result<HttpResponse> DoHttpRequest(const HttpRequest& request, const HttpBodySink& sink,
                                   std::stop_token stop = {});
Result<HttpResponse> DoHttpRequest(const HttpRequest& request, const HttpHeadersCheck& check,
                                   const HttpBodySink& sink, std::stop_token stop = {});

// A client whose requests share one cache of connections (and of name look-ups), so a
// series of requests to one server reuses its connection. Safe to use from several
// threads at once; copies share the cache.
class HttpClient {
 public:
  HttpClient();

  Result<HttpResponse> Do(const HttpRequest& request, std::stop_token stop = {}) const;
  Result<HttpResponse> Do(const HttpRequest& request, const HttpHeadersCheck& check,
                          const HttpBodySink& sink, std::stop_token stop = {}) const;

  // Closes the connections no request is using; requests in flight keep theirs until
  // they end.
  void CloseIdleConnections();

  class Pool;  // idle transfer engines with their open connections

 private:
  std::shared_ptr<Pool> pool_;
};

// "204 No Content": the code and its reason phrase (the code alone when unknown).
std::string StatusText(int code);

// A query string: keys in sorted order, only non-empty values, spaces as "+", and only
// A-Za-z0-9-_.~ left unescaped.
std::string BuildQuery(const std::map<std::string, std::string>& values);

// Once per process, before any thread starts.
void InitHttpClient();

}  // namespace util
