/*
 * Runs HTTP requests through libcurl and returns the final status, headers and body, or an error
 * naming the operation and URL. Each request gets its own easy handle, which is configured, added
 * to a multi handle and driven in a loop that a stop token can wake. The libcurl callbacks and
 * that loop share one Transfer record, through which a callback tells why it ended the transfer.
 * The free functions create a multi handle for each call, while HttpClient borrows one from a pool
 * so that open connections can be reused. Status texts and query strings are formatted here too.
 */
#include "util/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "util/excerpt.h"

namespace util {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

constexpr std::chrono::seconds kStallLimit{30};

std::once_flag global_init_once;

// Threads that arrive while the first call is still running wait for it, so no request starts on a
// half-initialised libcurl.
void EnsureGlobalInit() {
  std::call_once(global_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first: this form of std::equal reads as many characters from `b` as
  // `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Also strips the line ending that libcurl leaves on every header line.
std::string_view TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return EqualsIgnoreCase(header.first, name); });
}

// "GET" -> "Get": the operation word at the front of a failed request's text.
std::string OperationName(std::string_view method) {
  std::string name(method);
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    name[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return name;
}

// The state one transfer's callbacks share.
struct Transfer {
  CURL* easy = nullptr;
  // Both point at the caller's objects for the length of the transfer. A null pointer and an empty
  // function both mean that there is none.
  const HttpHeadersCheck* check = nullptr;
  const HttpBodySink* sink = nullptr;
  std::stop_token stop;
  HttpResponse response;
  size_t max_body_size = 0;
  // Set on the first chunk, so the headers check runs once at most, and not at all for a response
  // without a body.
  bool body_started = false;
  // Separates a stop wanted by the check or the sink from a real failure, since libcurl reports
  // both as a write error.
  bool ended_by_caller = false;
  bool body_too_large = false;
};

// libcurl passes one whole header line at a time, without a terminating null. Every path returns
// the full length, because any other value would fail the transfer.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  // Each answer of a redirect chain (and any interim 1xx) starts with its status line;
  // only the headers of the last one are kept.
  if (line.starts_with("HTTP/")) {
    transfer->response.headers.clear();
    return length;
  }
  const size_t colon = line.find(':');
  // Covers the blank line that ends the headers.
  if (colon == std::string_view::npos) return length;
  // Splitting at the first colon keeps later ones in the value: "Host: a:80" becomes "Host" and
  // "a:80".
  transfer->response.headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                                          std::string(TrimBlanks(line.substr(colon + 1))));
  return length;
}

size_t OnBodyChunk(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Any value other than `length` makes libcurl end the transfer.
  constexpr size_t kStop = 0;
  // The headers are complete once body data arrives, so the status can be read here and the check
  // can refuse the response before any of its body is kept or passed on.
  if (!transfer->body_started) {
    transfer->body_started = true;
    long code = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
    transfer->response.status = static_cast<int>(code);
    if (transfer->check != nullptr && *transfer->check &&
        !(*transfer->check)(transfer->response.status, transfer->response.headers)) {
      transfer->ended_by_caller = true;
      return kStop;
    }
  }
  // Without a sink the body is collected under the size limit. With one, `response.body` stays
  // empty and the limit is not applied.
  if (transfer->sink == nullptr || !*transfer->sink) {
    // Subtracting cannot wrap, since the body never grows past the limit, whereas adding the sizes
    // could overflow. With a limit of 10 and 8 bytes held, a chunk of 2 fits and a chunk of 3
    // stops the transfer.
    if (length > transfer->max_body_size - transfer->response.body.size()) {
      transfer->body_too_large = true;
      return kStop;
    }
    transfer->response.body.append(data, length);
    return length;
  }
  if (!(*transfer->sink)(std::string_view(data, length))) {
    transfer->ended_by_caller = true;
    return kStop;
  }
  return length;
}

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which Perform
// reports as a cancellation.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<const Transfer*>(user);
  return transfer->stop.stop_requested() ? 1 : 0;
}

// Adds `easy` to `multi` for the life of this object.
class MultiMembership {
 public:
  MultiMembership(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }
  // libcurl wants an easy handle taken out of its multi handle before either is cleaned up.
  // Perform gets that order by declaring this object after the easy handle.
  ~MultiMembership() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
  }
  MultiMembership(const MultiMembership&) = delete;
  MultiMembership& operator=(const MultiMembership&) = delete;
  bool added() const { return added_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool added_ = false;
};

// Copies the request's settings onto the handle; the first option that fails skips the rest.
// libcurl keeps plain pointers to the transfer, the header list, the error buffer and the request
// body, so all of them must outlive the handle's use.
Error ConfigureRequest(CURL* easy, const HttpRequest& request, Transfer& transfer,
                       Slist& header_list, char* error_buffer) {
  const auto set = [&](CURLoption option, auto value) {
    // curl_easy_setopt is variadic and cannot convert its argument, so each value must already
    // have the type its option expects, hence the 1L literals and the casts.
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  bool ok = set(CURLOPT_URL, request.url.c_str());
  ok = ok && set(CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps libcurl from using signals for its timeouts, which does not work in a program with
  // several threads.
  ok = ok && set(CURLOPT_NOSIGNAL, 1L);
  ok = ok && set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are limited separately, so that an answer cannot send the request on to another
  // protocol.
  ok = ok && set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  ok = ok && set(CURLOPT_FOLLOWLOCATION, 1L);
  ok = ok && set(CURLOPT_MAXREDIRS, 10L);
  ok = ok && set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // Zero means no total limit to libcurl, and a negative timeout is treated the same way.
  ok = ok &&
       set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(request.timeout.count(), 0)));
  // No request goes without a bound: one that asks for neither gets a stall limit.
  std::chrono::seconds low_speed_time = request.low_speed_time;
  if (request.timeout.count() <= 0 && low_speed_time.count() <= 0) low_speed_time = kStallLimit;
  if (low_speed_time.count() > 0) {
    // Together these end a transfer that stays below one byte per second for the whole period.
    ok = ok && set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    ok = ok && set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed_time.count()));
  }
  ok = ok && set(CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  ok = ok && set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  ok = ok && set(CURLOPT_WRITEFUNCTION, &OnBodyChunk);
  ok = ok && set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  ok = ok && set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  ok = ok && set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  // The progress callback is off by default; without this option OnProgress would not run.
  ok = ok && set(CURLOPT_NOPROGRESS, 0L);

  // These three methods count as having a body even when it is empty, so that a length of 0 is
  // sent; any other method but HEAD sends one only when it is not empty.
  const bool has_body = !request.body.empty() || request.method == "POST" ||
                        request.method == "PUT" || request.method == "PATCH";
  if (request.method == "HEAD") {
    ok = ok && set(CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // With an explicit size the body may contain null bytes. libcurl does not copy the data, so
    // `request.body` must stay unchanged until the transfer ends.
    ok = ok && set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    ok = ok && set(CURLOPT_POSTFIELDS, request.body.data());
    // CURLOPT_POSTFIELDS turns the request into a POST, so any other method name has to be put
    // back.
    if (request.method != "POST") ok = ok && set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    ok = ok && set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (grown == nullptr) return false;
    // On success `grown` is normally the same head that is already owned, and a reset without the
    // release would free the list just extended. On failure the old list is untouched and still
    // owned.
    header_list.release();
    header_list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // libcurl drops a header given as "Name:"; "Name;" sends it with an empty value.
    ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (has_body) {
    // Without these libcurl would label every body as a form and stall larger ones
    // waiting for a "100 Continue".
    if (!HasHeader(request.headers, "Content-Type")) ok = ok && append("Content-Type:");
    if (!HasHeader(request.headers, "Expect")) ok = ok && append("Expect:");
  }
  if (header_list) ok = ok && set(CURLOPT_HTTPHEADER, header_list.get());
  if (!ok) return NewError("failed to set up the request");
  return {};
}

// Drives one transfer to its end on the calling thread. `multi` must not be used by another thread
// meanwhile, apart from the wakeup.
Result<HttpResponse> Perform(CURLM* multi, const HttpRequest& request,
                             const HttpHeadersCheck* check, const HttpBodySink* sink,
                             std::stop_token stop) {
  const std::string operation = OperationName(request.method) + " " + Excerpt(request.url);
  // Everything the handle points at is declared before it, so it outlives the handle.
  char error_buffer[CURL_ERROR_SIZE] = {};
  Slist header_list;
  Transfer transfer;
  EasyHandle easy(curl_easy_init());
  if (!easy) return Wrap(NewError("out of memory"), operation);
  transfer.easy = easy.get();
  transfer.check = check;
  transfer.sink = sink;
  transfer.stop = stop;
  transfer.max_body_size = request.max_body_size;
  if (Error err = ConfigureRequest(easy.get(), request, transfer, header_list, error_buffer)) {
    return Wrap(err, operation);
  }

  MultiMembership membership(multi, easy.get());
  if (!membership.added()) return Wrap(NewError("failed to start the request"), operation);

  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    // Wakes the wait below at once when the caller cancels.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    // The wake callback lives only in this block: its destructor waits for a call in progress, so
    // no wakeup touches `multi` once the caller has it back. A token stopped beforehand skips the
    // loop and leaves `finished` false.
    while (!stop.stop_requested()) {
      int running = 0;
      CURLMcode multi_code = curl_multi_perform(multi, &running);
      if (multi_code != CURLM_OK) {
        return Wrap(NewError(curl_multi_strerror(multi_code)), operation);
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
          // Copied out because the message is no longer valid after the easy handle is removed
          // from `multi`.
          result = message->data.result;
          finished = true;
        }
      }
      if (finished) break;
      // Sleeps until there is socket activity, a libcurl timer is due, the wakeup arrives or 1000
      // ms have passed.
      multi_code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (multi_code != CURLM_OK) {
        return Wrap(NewError(curl_multi_strerror(multi_code)), operation);
      }
    }
  }

  // A transfer that finished before the stop was noticed still returns its response.
  if (!finished || result == CURLE_ABORTED_BY_CALLBACK) return Wrap(ErrCanceled(), operation);
  // Must come before the general test: an oversized body also ends in CURLE_WRITE_ERROR and would
  // otherwise be reported with libcurl's own text.
  if (transfer.body_too_large) {
    return Wrap(Errorf("response body is larger than {} bytes", request.max_body_size), operation);
  }
  // A stop by the check or the sink is no failure: the caller gets the status, the headers and
  // whatever was received so far.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && transfer.ended_by_caller)) {
    // libcurl does not fill the buffer for every failure, so the generic text of the code stands
    // in.
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result);
    return Wrap(NewError(detail), operation);
  }
  long code = 0;
  // Read again here because a response without a body, such as a 204 or the answer to a HEAD,
  // never reaches OnBodyChunk.
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
  transfer.response.status = static_cast<int>(code);
  // A member is not moved implicitly, so without std::move the whole body would be copied.
  return std::move(transfer.response);
}

}  // namespace

const Error& ErrCanceled() {
  // One shared body for the whole process: `Is` matches by identity, so a new error with the same
  // text would not be recognised.
  static const Error canceled = NewError("context canceled");
  return canceled;
}

std::string HttpResponse::Header(std::string_view name) const {
  // Searches from the back, so the last of several equal names wins: "A: 1" followed by "a: 2"
  // gives "2". A missing header and an empty one both give "".
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (EqualsIgnoreCase(it->first, name)) return it->second;
  }
  return {};
}

Result<HttpResponse> DoHttpRequest(const HttpRequest& request, std::stop_token stop) {
  return DoHttpRequest(request, HttpHeadersCheck(), HttpBodySink(), std::move(stop));
}

Result<HttpResponse> DoHttpRequest(const HttpRequest& request, const HttpBodySink& sink,
                                   std::stop_token stop) {
  return DoHttpRequest(request, HttpHeadersCheck(), sink, std::move(stop));
}

Result<HttpResponse> DoHttpRequest(const HttpRequest& request, const HttpHeadersCheck& check,
                                   const HttpBodySink& sink, std::stop_token stop) {
  EnsureGlobalInit();
  // Lives for this call only, so its connections are closed on return and no later request can
  // reuse them.
  MultiHandle multi(curl_multi_init());
  if (!multi) return NewError("failed to start the request: out of memory");
  return Perform(multi.get(), request, &check, &sink, std::move(stop));
}

// Idle multi handles: each keeps the connections its last transfer left open, so the
// next request that takes it can reuse them.
class HttpClient::Pool {
 public:
  struct Lease {
    MultiHandle multi;
    uint64_t generation = 0;
  };

  // Hands out the handle returned last, or a new one when none is idle. The new one may be null,
  // which the caller has to check.
  Lease Take() {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Lease lease{std::move(idle_.back()), generation_};
      idle_.pop_back();
      return lease;
    }
    return Lease{MultiHandle(curl_multi_init()), generation_};
  }

  void Give(Lease lease) {
    std::lock_guard lock(mu_);
    // A handle taken at generation 0 and returned after CloseIdle has moved to 1 is not kept, nor
    // is one that comes back when eight are idle. It is then closed with `lease`, after the lock
    // is released.
    if (lease.generation == generation_ && idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(lease.multi));
    }
  }

  void CloseIdle() {
    // Declared outside the locked block so that closing the connections, which can take time,
    // happens after the lock is released.
    std::vector<MultiHandle> closing;
    {
      std::lock_guard lock(mu_);
      closing.swap(idle_);
      ++generation_;
    }
  }

 private:
  static constexpr size_t kMaxIdle = 8;
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;
  std::vector<MultiHandle> idle_;
  // Handles lent out before a CloseIdleConnections are closed when they come back.
  uint64_t generation_ = 0;
};

HttpClient::HttpClient() : pool_(std::make_shared<Pool>()) { EnsureGlobalInit(); }

Result<HttpResponse> HttpClient::Do(const HttpRequest& request, std::stop_token stop) const {
  return Do(request, HttpHeadersCheck(), HttpBodySink(), std::move(stop));
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& request, const HttpHeadersCheck& check,
                                    const HttpBodySink& sink, std::stop_token stop) const {
  // Concurrent calls each hold a handle of their own, and the pool's lock is not held during the
  // transfer.
  Pool::Lease lease = pool_->Take();
  if (!lease.multi) return NewError("failed to start the request: out of memory");
  Result<HttpResponse> response = Perform(lease.multi.get(), request, &check, &sink, stop);
  // A transfer that ended early may leave its connection in an unknown state; libcurl
  // closes such connections itself, so the handle is safe to reuse.
  pool_->Give(std::move(lease));
  return response;
}

void HttpClient::CloseIdleConnections() { pool_->CloseIdle(); }

// 404 gives "404 Not Found"; a code missing from the table gives just its number, as 299 gives
// "299".
std::string StatusText(int code) {
  static const std::map<int, std::string_view> kReasons = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto it = kReasons.find(code);
  if (it == kReasons.end()) return std::to_string(code);
  return std::to_string(code) + " " + std::string(it->second);
}

namespace {

// Appends in the style of form data: "a b&c" becomes "a+b%26c", '&' being 0x26, whose halves 2 and
// 6 pick the digits. Other bytes are escaped one by one, so a two-byte UTF-8 character gives two
// escapes.
void AppendQueryEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // A negative char would give an index outside `kHex`.
    const auto byte = static_cast<unsigned char>(c);
    const bool alphanumeric =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alphanumeric || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
}

}  // namespace

// Keys come out in the map's sorted order and pairs with an empty value are left out: b="x y",
// a="1", c="" gives "a=1&b=x+y".
std::string BuildQuery(const std::map<std::string, std::string>& values) {
  std::string query;
  for (const auto& [key, value] : values) {
    if (value.empty()) continue;
    if (!query.empty()) query.push_back('&');
    AppendQueryEscaped(query, key);
    query.push_back('=');
    AppendQueryEscaped(query, value);
  }
  return query;
}

// Requests and HttpClient objects run the same setup themselves, so calling this first only
// settles when it happens.
void InitHttpClient() { EnsureGlobalInit(); }

}  // namespace util
