/*
 * Checks that Excerpt keeps at most the given number of bytes, avoids splitting a UTF-8 sequence
 * and states how many bytes it left out.
 */
#include "util/excerpt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

TEST(ExcerptTest, CutsPastTheBoundAndCountsWhatIsLeftOut) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string value;
    size_t max_bytes;
    std::string want;
  };
  // The bound counts bytes, not characters, and the added note is not part of it. "ab", the euro
  // sign and "z" make 6 bytes: a bound of 4 falls on the last byte of the sign, so the cut moves
  // back to 2 and 4 bytes are left out. A run of continuation bytes has no first byte to go back
  // to.
  for (const Case& c : std::vector<Case>{
           {"empty", "", 4, ""},
           {"shorter", "abc", 4, "abc"},
           {"exactly the bound", "abcd", 4, "abcd"},
           {"one byte over", "abcde", 4, "abcd... (1 bytes more)"},
           {"zero bound", "ab", 0, "... (2 bytes more)"},
           {"default bound, exact", std::string(kMaxExcerptBytes, 'x'), kMaxExcerptBytes,
            std::string(kMaxExcerptBytes, 'x')},
           {"default bound, over", std::string(kMaxExcerptBytes + 10, 'x'), kMaxExcerptBytes,
            std::string(kMaxExcerptBytes, 'x') + "... (10 bytes more)"},
           // A cut inside a sequence backs off to its first byte.
           {"cut after a sequence", "ab" + euro + "z", 5, "ab" + euro + "... (1 bytes more)"},
           {"cut one byte into a sequence", "ab" + euro + "z", 3, "ab... (4 bytes more)"},
           {"cut two bytes into a sequence", "ab" + euro + "z", 4, "ab... (4 bytes more)"},
           {"sequence at the start", euro + euro, 2, "... (6 bytes more)"},
           // Bytes that are not UTF-8 are cut where the bound falls.
           {"stray continuation bytes", std::string(8, '\x80'), 5,
            std::string(5, '\x80') + "... (3 bytes more)"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Excerpt(c.value, c.max_bytes), c.want);
  }
}

}  // namespace
}  // namespace util
