// Files behind URLs: a random-access source made of ranged GET requests, a download
// to disk with progress reports, and the size of a local folder tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "util/error.h"
#include "util/http_client.h"
#include "util/reader.h"

namespace util {

// One HTTP resource read by offsets. Every `ReadAt` is one ranged request (put a
// `CachedReaderAt` in front to combine small reads); requests carry the stop token the
// reader was made with. Safe to read from several threads at once.
class URLReaderAt final : public ReaderAt {
 public:
  URLReaderAt(std::stop_token stop, std::string url, int64_t size, HttpClient client = {})
      : stop_(std::move(stop)), url_(std::move(url)), size_(size), client_(std::move(client)) {}

  // Whether the server answers a range request with 206; "failed to fetch resource,
  // status code: %d" otherwise.
  Error VerifyRangeSupport() const;
  // A short read comes with ErrEOF (nothing arrived) or ErrUnexpectedEOF; an answer
  // other than 206 reads nothing and fails with "failed to fetch resource, status code".
  ReadResult ReadAt(std::span<char> buffer, int64_t offset) const override;
  // The length the server announced; -1 when it announced none.
  int64_t Size() const override { return size_; }
  const std::string& url() const { return url_; }
  void CloseIdleConnections() { client_.CloseIdleConnections(); }

 private:
  std::stop_token stop_;
  std::string url_;
  int64_t size_;
  HttpClient client_;
};

// Sends a HEAD request: 200 gives the reader, with the announced length as its size.
Result<std::shared_ptr<URLReaderAt>> NewURLReaderAtWithContext(std::stop_token stop,
                                                               const std::string& url);

// Given (bytes so far, total); without an announced length the total is 16,777,216 and
// the count an estimate that reaches half of it at 8,388,608 bytes and never the whole.
using DownloadProgress = std::function<void(int64_t now, int64_t total)>;

// The most a download to disk may hold when the server does not announce its length.
// Extension packages are scripts, a manifest and icons, a few MiB at most; 1 GiB leaves
// room for anything a package may sensibly carry while a server that streams without end
// stops long before the disk fills.
inline constexpr int64_t kMaxPackageSize = int64_t{1} << 30;

// Downloads `url` into the file at `path` (created or truncated, 0666 less the umask)
// and returns the number of bytes written. An answer other than 2xx fails with
// "failed to fetch resource, status code: %d" and writes no file; a file written in part
// stays where it is, except when the body runs past its bound: the length the server
// announced, or `max_size` without one. That fails with "failed to download file:
// download is longer than ..." and removes the file. An announced length above
// `max_size` fails as soon as it is seen, before any file is made.
Result<int64_t> DownloadFileWithContext(std::stop_token stop, const std::string& url,
                                        const std::string& path, const DownloadProgress& progress,
                                        int64_t max_size = kMaxPackageSize);

// The sum of the sizes of everything under `path` that is not a folder, symbolic links
// counted by their own size and not followed.
Result<int64_t> GetDirectorySize(const std::string& path);

}  // namespace util
