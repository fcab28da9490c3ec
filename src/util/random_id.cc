/*
 * Makes random letter strings by filling a buffer from getrandom and mapping each byte in place.
 */
#include "util/random_id.h"

#include <sys/random.h>

#include <cerrno>

namespace util {

namespace {

constexpr std::string_view kLetters = "abcdefghijklmnop";

}  // namespace

bool IsExtensionID(std::string_view id) {
  if (id.size() != 32) return false;
  for (const char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

util::Result<std::string> RandomID(size_t length) {
  std::string bytes(length, '\0');
  size_t filled = 0;
  while (filled < length) {
    const ssize_t got = ::getrandom(bytes.data() + filled, length - filled, 0);
    // A signal may interrupt the call and a read may come back short; the loop goes on from
    // `filled` in both cases.
    if (got < 0) {
      if (errno == EINTR) continue;
      return util::Wrap(util::OSError("getrandom", errno), "failed to generate random bytes");
    }
    filled += static_cast<size_t>(got);
  }
  // 256 is a multiple of 16, so the remainder favours no letter; byte 35 gives index 3, "d".
  for (char& c : bytes) c = kLetters[static_cast<unsigned char>(c) % kLetters.size()];
  return bytes;
}

}  // namespace util
