#include "util/excerpt.h"

#include <fmt/format.h>

namespace util {
namespace {

bool IsContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Where to cut so that a multi-byte sequence is not split: back off over at most three
// continuation bytes (a sequence is four bytes at most). Anything longer is not UTF-8,
// and then any cut is as good as another.
size_t CutPoint(std::string_view value, size_t max_bytes) {
  size_t cut = max_bytes;
  for (int steps = 0; steps < 3 && cut > 0 && IsContinuationByte(value[cut]); ++steps) --cut;
  return IsContinuationByte(value[cut]) ? max_bytes : cut;
}

}  // namespace

std::string Excerpt(std::string_view value, size_t max_bytes) {
  if (value.size() <= max_bytes) return std::string(value);
  const size_t cut = CutPoint(value, max_bytes);
  return fmt::format("{}... ({} bytes more)", value.substr(0, cut), value.size() - cut);
}

}  // namespace util
