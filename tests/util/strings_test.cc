/*
 * Checks the text helpers for trimming, white-space classification and ASCII case folding.
 * White-space trimming works on decoded UTF-8, while case folding leaves bytes outside ASCII
 * alone. The trimming cases are a parameter table whose names become the test names, so these must
 * be unique and made of letters, digits or underscores.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/param_name.h"

namespace util {
namespace {

struct TrimCase {
  const char* name;
  std::string input;
  std::string want;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of TrimCase.
void PrintTo(const TrimCase& c, std::ostream* os) {
  *os << testsupport::QuotedBytes(c.input) << " to " << testsupport::QuotedBytes(c.want);
}

class TrimSpaceTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimSpaceTest, Trims) { EXPECT_EQ(TrimSpace(GetParam().input), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimSpaceTest,
    testing::Values(TrimCase{"Empty", "", ""}, TrimCase{"AsciiSpaceOnly", " \t\n\v\f\r", ""},
                    TrimCase{"AsciiAround", "  a b \n", "a b"},
                    // NEL, NBSP, U+3000 and U+2000 around, inner white space kept.
                    TrimCase{"UnicodeAround", "\u0085\u00a0x \u3000 y\u3000\u2000", "x \u3000 y"},
                    TrimCase{"SeparatorsAround", "\u1680\u2028a\u2029\u205f\u202f\u200a", "a"},
                    // Zero-width space is not white space.
                    TrimCase{"ZeroWidthSpaceKept", "\u200bx\u200b", "\u200bx\u200b"},
                    // Malformed UTF-8 stops trimming: a stray continuation byte, a
                    // truncated NBSP, an overlong space.
                    TrimCase{"StrayContinuationByte", " \xa0x\xa0 ", "\xa0x\xa0"},
                    TrimCase{"TruncatedNbsp", "x\xc2", "x\xc2"},
                    TrimCase{"OverlongSpace", "\xc0\xa0x", "\xc0\xa0x"},
                    TrimCase{"IdeographicSpaceOnly", "\xe3\x80\x80", ""}),
    [](const testing::TestParamInfo<TrimCase>& info) { return std::string(info.param.name); });

// Values on both sides of each tested edge: 0x09 and 0x0D are in, 0x08 and 0x0E out; 0x2000 and
// 0x200A are in, 0x1FFF and 0x200B out.
TEST(IsUnicodeSpaceTest, RangeEdges) {
  for (const char32_t rune : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x3000}) {
    EXPECT_TRUE(IsUnicodeSpace(rune)) << std::hex << static_cast<uint32_t>(rune);
  }
  for (const char32_t rune : {0x08, 0x0E, 0x1F, 0x84, 0x180E, 0x1FFF, 0x200B, 0xFEFF, 0xFFFD}) {
    EXPECT_FALSE(IsUnicodeSpace(rune)) << std::hex << static_cast<uint32_t>(rune);
  }
}

TEST(TrimCharsTest, TrimsOnlyTheCutset) {
  // Trimming at the end stops at the space, which is not in the cutset, so that space stays.
  EXPECT_EQ(TrimChars("\n\nmachine id \n", "\n"), "machine id ");
  EXPECT_EQ(TrimChars("\n\n", "\n"), "");
  EXPECT_EQ(TrimChars(" x ", "\n"), " x ");
  EXPECT_EQ(TrimChars("", "\n"), "");
}

TEST(LowerCaseTest, AsciiOnly) {
  EXPECT_EQ(ToLowerAscii("Content-TYPE: Ä@[Z]"), "content-type: Ä@[z]");
  EXPECT_TRUE(EqualFoldAscii("Manifest_Version", "manifest_version"));
  EXPECT_FALSE(EqualFoldAscii("ä", "Ä"));
  EXPECT_FALSE(EqualFoldAscii("id", "ids"));
  // '@' and '`' sit next to the letters and must not fold onto them.
  EXPECT_FALSE(EqualFoldAscii("@", "`"));
}

}  // namespace
}  // namespace util
