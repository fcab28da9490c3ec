#include "util/remote_file.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "util/excerpt.h"
#include "util/path.h"

namespace util {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kUnknownTotal = 16'777'216;
constexpr int64_t kHalfUnknownTotal = 8'388'608;

// Small requests (HEAD, the range probe) get a plain deadline; transfers of any size
// are bounded by a stall limit instead.
HttpRequest ShortRequest(std::string method, const std::string& url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = url;
  request.timeout = 30s;
  return request;
}

HttpRequest TransferRequest(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.timeout = 0ms;
  request.low_speed_time = 30s;
  return request;
}

// What would keep a request from being made at all: a URL that does not parse.
Error CheckURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return NewError("out of memory");
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) return Errorf("parse {}: {}", Excerpt(url), curl_url_strerror(code));
  return {};
}

Error StatusError(int status) {
  return Errorf("failed to fetch resource, status code: {}", status);
}

std::optional<int64_t> ParseLength(const std::string& text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, reporting the failure that a destructor would have to drop.
  int Close() {
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The file end of a download: writes the body and reports progress after each piece.
class ProgressWriter {
 public:
  ProgressWriter(std::string path, const DownloadProgress& progress)
      : path_(std::move(path)), progress_(progress) {}

  bool created() const { return file_.get() >= 0; }
  int64_t now() const { return now_; }
  // The body ran past its bound; nothing of the piece that did so was written.
  bool overflowed() const { return overflowed_; }

  Error Create() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return OSError("open", path_, errno);
    file_.Reset(fd);
    return {};
  }

  // Announced length from the answer (0 when there is none), and the most the file may
  // hold: that length, else the caller's maximum.
  void SetTotal(int64_t total, int64_t max_size) {
    total_ = total;
    limit_ = total > 0 ? total : max_size;
  }

  Error Write(std::string_view piece) {
    if (static_cast<int64_t>(piece.size()) > limit_ - now_) {
      overflowed_ = true;
      return total_ > 0 ? Errorf("download is longer than its announced length of {} bytes", total_)
                        : Errorf("download is longer than the maximum of {} bytes", limit_);
    }
    Error failure;
    size_t written = 0;
    while (written < piece.size()) {
      const ssize_t count = ::write(file_.get(), piece.data() + written, piece.size() - written);
      if (count < 0) {
        if (errno == EINTR) continue;
        failure = OSError("write", path_, errno);
        break;
      }
      written += static_cast<size_t>(count);
    }
    now_ += static_cast<int64_t>(written);
    Report();
    return failure;
  }

  Error Close() {
    if (!created()) return {};
    const int err = file_.Close();
    return err == 0 ? Error() : OSError("close", path_, err);
  }

 private:
  void Report() const {
    if (!progress_) return;
    if (total_ > 0) {
      progress_(now_, total_);
      return;
    }
    // 128-bit so that the estimate stays right for downloads of any size.
    const auto estimate = static_cast<__int128>(now_) * kUnknownTotal / (now_ + kHalfUnknownTotal);
    progress_(static_cast<int64_t>(estimate), kUnknownTotal);
  }

  std::string path_;
  const DownloadProgress& progress_;
  FileDescriptor file_;
  int64_t now_ = 0;
  int64_t total_ = 0;
  int64_t limit_ = 0;
  bool overflowed_ = false;
};

// The file a download gave up on: nothing anyone could use, and as large as the bound.
Error RemovePartialFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OSError("remove", path, errno);
  return {};
}

}  // namespace

Result<std::shared_ptr<URLReaderAt>> NewURLReaderAtWithContext(std::stop_token stop,
                                                               const std::string& url) {
  if (Error err = CheckURL(url)) return Wrap(err, "failed to create HEAD request");
  HttpClient client;
  Result<HttpResponse> response = client.Do(ShortRequest("HEAD", url), stop);
  if (!response.ok()) return Wrap(response.error(), "failed to perform HEAD request");
  if (response->status != 200) return StatusError(response->status);
  const std::optional<int64_t> length = ParseLength(response->Header("Content-Length"));
  // The reader goes on with the connection the HEAD request opened.
  return std::make_shared<URLReaderAt>(std::move(stop), url, length.value_or(-1),
                                       std::move(client));
}

Error URLReaderAt::VerifyRangeSupport() const {
  if (Error err = CheckURL(url_)) return Wrap(err, "failed to create GET request");
  HttpRequest request = ShortRequest("GET", url_);
  request.headers.emplace_back("Range", "bytes=0-0");
  // A server that ignores the range would send the whole resource: stop at its headers.
  Result<HttpResponse> response = client_.Do(
      request, [](int status, const HttpHeaders&) { return status == 206; },
      [](std::string_view) { return true; }, stop_);
  if (!response.ok()) return Wrap(response.error(), "failed to perform GET request");
  if (response->status != 206) return StatusError(response->status);
  return {};
}

ReadResult URLReaderAt::ReadAt(std::span<char> buffer, int64_t offset) const {
  if (offset < 0) return {0, NewError("negative offset")};
  if (buffer.empty()) return {};
  if (Error err = CheckURL(url_)) return {0, Wrap(err, "failed to create GET request")};
  HttpRequest request = TransferRequest(url_);
  request.headers.emplace_back(
      "Range",
      fmt::format("bytes={}-{}", offset, offset + static_cast<int64_t>(buffer.size()) - 1));

  int status = 0;
  size_t filled = 0;
  Result<HttpResponse> response = client_.Do(
      request,
      [&](int answer, const HttpHeaders&) {
        status = answer;
        return answer == 206;
      },
      [&](std::string_view chunk) {
        const size_t count = std::min(chunk.size(), buffer.size() - filled);
        std::memcpy(buffer.data() + filled, chunk.data(), count);
        filled += count;
        // More than was asked is never wanted; a body that ends right at the buffer's end
        // runs to its end so that the connection can be used again.
        return count == chunk.size();
      },
      stop_);
  if (!response.ok()) {
    // Broken off after a 206 began: what arrived counts.
    if (status == 206) return {filled, response.error()};
    return {0, Wrap(response.error(), "failed to perform GET request")};
  }
  if (response->status != 206) return {0, StatusError(response->status)};
  if (filled == buffer.size()) return {filled, {}};
  return {filled, filled == 0 ? ErrEOF() : ErrUnexpectedEOF()};
}

Result<int64_t> DownloadFileWithContext(std::stop_token stop, const std::string& url,
                                        const std::string& path, const DownloadProgress& progress,
                                        int64_t max_size) {
  if (Error err = CheckURL(url)) return Wrap(err, "failed to create GET request");
  ProgressWriter writer(path, progress);
  Error start_failure;
  Error write_failure;

  const auto start_file = [&](const HttpHeaders& headers) -> Error {
    int64_t total = 0;
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
      if (strcasecmp(it->first.c_str(), "Content-Length") == 0) {
        total = ParseLength(it->second).value_or(0);
        break;
      }
    }
    if (total > max_size) {
      return Wrap(Errorf("announced length of {} bytes is longer than the maximum of {} bytes",
                         total, max_size),
                  "failed to download file");
    }
    if (Error err = writer.Create()) return Wrap(err, "failed to create file");
    writer.SetTotal(total, max_size);
    return {};
  };
  HttpClient client;
  Result<HttpResponse> response = client.Do(
      TransferRequest(url),
      [&](int status, const HttpHeaders& headers) {
        // An error page is not the file.
        if (status < 200 || status > 299) return false;
        start_failure = start_file(headers);
        return !start_failure;
      },
      [&](std::string_view piece) {
        write_failure = writer.Write(piece);
        return !write_failure;
      },
      stop);

  if (start_failure) return start_failure;
  if (writer.overflowed()) {
    (void)writer.Close();
    return JoinErrors(Wrap(write_failure, "failed to download file"), RemovePartialFile(path));
  }
  if (!response.ok()) {
    const Error failure = writer.created()
                              ? Wrap(response.error(), "failed to download file")
                              : Wrap(response.error(), "failed to perform GET request");
    (void)writer.Close();
    return failure;
  }
  if (response->status < 200 || response->status > 299) return StatusError(response->status);
  if (write_failure) {
    (void)writer.Close();
    return Wrap(write_failure, "failed to download file");
  }
  // An empty body never reached the writer: the file is still made.
  if (!writer.created()) {
    if (Error err = start_file(response->headers)) return err;
  }
  if (Error err = writer.Close()) return Wrap(err, "failed to download file");
  return writer.now();
}

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

Error AddTreeSize(const std::string& path, const struct stat& info, int64_t& total) {
  if (!S_ISDIR(info.st_mode)) {
    total += static_cast<int64_t>(info.st_size);
    return {};
  }
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) return OSError("open", path, errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return OSError("readdirent", path, errno);
  dir.reset();
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = JoinPath(path, name);
    struct stat child_info = {};
    if (::lstat(child.c_str(), &child_info) != 0) return OSError("lstat", child, errno);
    if (Error err = AddTreeSize(child, child_info, total)) return err;
  }
  return {};
}

}  // namespace

Result<int64_t> GetDirectorySize(const std::string& path) {
  struct stat info = {};
  if (::lstat(path.c_str(), &info) != 0) {
    return Wrap(OSError("lstat", path, errno), "failed to get directory size");
  }
  int64_t total = 0;
  if (Error err = AddTreeSize(path, info, total)) {
    return Wrap(err, "failed to get directory size");
  }
  return total;
}

}  // namespace util
