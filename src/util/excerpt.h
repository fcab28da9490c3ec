// Values from outside (request bodies, paths, URLs, ids, peers' messages) quoted in a log
// line or an error message are cut to a bound, so that a client sending megabytes cannot
// make every log line and every error reply as large.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Far longer than any id, path or URL met in practice, so an ordinary value is quoted
// whole; short enough that a line quoting a few of them stays easy to read.
inline constexpr size_t kMaxExcerptBytes = 1024;

// `value` itself when it holds at most `max_bytes` bytes; otherwise its first bytes
// followed by "... (N bytes more)", N counting what was left out. The cut never splits a
// UTF-8 sequence, so it may keep up to three bytes fewer than `max_bytes`.
std::string Excerpt(std::string_view value, size_t max_bytes = kMaxExcerptBytes);

}  // namespace util
