/*
 * Checks reading and rewriting of the package source line in apt and yum repository definitions.
 * Reading yields the channel and whether the staging component is selected. Rewriting returns the
 * whole definition with just that line replaced, after the channel name has been checked. Both
 * need exactly one source in the text and share the same two errors for none and for several. The
 * good cases are tables run through parameterised fixtures, while the refusals are plain tests.
 */
#include "sysutil/repository.h"

#include <gtest/gtest.h>

#include <ostream>

#include "sysutil/errors.h"

namespace sysutil {
namespace {

struct ReadCase {
  const char* name;
  PackageTool tool;
  const char* definition;
  const char* channel;
  bool staging;
};

// Makes GoogleTest show the case name in messages instead of the bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadRepositoryTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadRepositoryTest, FindsChannelAndStaging) {
  const ReadCase& c = GetParam();
  util::Result<AgentRepository> repository = ReadRepository(c.tool, c.definition);
  ASSERT_TRUE(repository.ok()) << repository.error().Message();
  EXPECT_EQ(repository->channel, c.channel);
  EXPECT_EQ(repository->staging, c.staging);
}

// For apt the channel is the word after the address, and staging must be a whole word after that,
// so "staging2" does not count. Leading blanks and a missing final newline are accepted, and a
// deb-src line is skipped, which leaves "edge" as the channel in that row. For yum both values
// come from the last two path parts: "/rpm/beta/staging/" gives channel "beta" with staging on.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadRepositoryTest,
    testing::Values(
        ReadCase{"AptPlain", PackageTool::kApt, "deb https://repo.kuv.app/apt stable main\n",
                 "stable", false},
        ReadCase{"AptStaging", PackageTool::kApt,
                 "# product\ndeb [arch=amd64 signed-by=/k.gpg] https://repo.kuv.app/apt beta "
                 "main staging\n",
                 "beta", true},
        ReadCase{"AptStagingOnlyAsWholePiece", PackageTool::kApt,
                 "deb http://repo.kuv.app/apt stable main staging2\n", "stable", false},
        ReadCase{"AptNoComponents", PackageTool::kApt, "  deb http://repo.kuv.app/apt nightly",
                 "nightly", false},
        ReadCase{"AptSourceLinesIgnored", PackageTool::kApt,
                 "deb-src http://repo.kuv.app/apt stable main\ndeb http://repo.kuv.app/apt "
                 "edge main\n",
                 "edge", false},
        ReadCase{"YumMain", PackageTool::kYum,
                 "[kuv]\nname=KUV\nbaseurl=https://repo.kuv.app/rpm/stable/main/\nenabled=1\n",
                 "stable", false},
        ReadCase{"YumStaging", PackageTool::kYum,
                 "[kuv]\nbaseurl = https://repo.kuv.app/rpm/beta/staging/\n", "beta", true}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(ReadRepositoryTest, AptLineDoesNotTakeComponentsFromTheNextLine) {
  // A source line without components followed by a comment: the comment must not be
  // read as the line's components (it says "staging").
  util::Result<AgentRepository> repository =
      ReadRepository(PackageTool::kApt, "deb https://repo.kuv.app/apt stable\n# staging x\n");
  ASSERT_TRUE(repository.ok()) << repository.error().Message();
  EXPECT_EQ(repository->channel, "stable");
  EXPECT_FALSE(repository->staging);
}

TEST(ReadRepositoryTest, NoneOrSeveralSourcesFail) {
  struct Case {
    PackageTool tool;
    const char* definition;
    util::Error want;
  };
  // A commented line is no source, and neither is an ftp address, though http and https are. The
  // single yum row without a closing slash after "main" is not recognised either. Two sources are
  // refused instead of taking the first.
  const Case cases[] = {
      {PackageTool::kApt, "", ErrRepositoryNotFound()},
      {PackageTool::kApt, "# deb http://x/apt stable main\n", ErrRepositoryNotFound()},
      {PackageTool::kApt, "deb ftp://x/apt stable main\n", ErrRepositoryNotFound()},
      {PackageTool::kApt, "deb http://a/apt stable main\ndeb http://b/apt beta main\n",
       ErrMultipleRepositories()},
      {PackageTool::kYum, "baseurl=https://x/rpm/stable/main\n", ErrRepositoryNotFound()},
      {PackageTool::kYum, "baseurl=https://a/rpm/stable/main/\nbaseurl=https://b/rpm/x/main/\n",
       ErrMultipleRepositories()},
  };
  for (const Case& c : cases) {
    util::Result<AgentRepository> repository = ReadRepository(c.tool, c.definition);
    ASSERT_FALSE(repository.ok()) << c.definition;
    // The kind of error is checked here with util::Is; the exact texts are pinned once, after the
    // loop.
    EXPECT_TRUE(util::Is(repository.error(), c.want)) << repository.error().Message();
  }
  EXPECT_EQ(ErrRepositoryNotFound().Message(), "repository not found");
  EXPECT_EQ(ErrMultipleRepositories().Message(), "multiple repositories found");
}

struct RewriteCase {
  const char* name;
  PackageTool tool;
  const char* definition;
  // The channel and the flag are what the caller asks for, not what the definition already holds;
  // the expected text below is the entire file.
  const char* channel;
  bool staging;
  const char* want;
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

class RewriteRepositoryTest : public testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteRepositoryTest, ReplacesOnlyTheSourceLine) {
  const RewriteCase& c = GetParam();
  util::Result<std::string> text = RewriteRepository(c.tool, c.definition, c.channel, c.staging);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, c.want);
}

// For apt the bracketed options and the address survive, but everything after the channel is
// dropped: "stable main contrib" becomes "beta", or "edge staging" when staging is asked for. For
// yum the part after the channel is always written, as main or staging. The yum line is also
// normalised: its indentation and the blanks around "=" go, while blank lines before it stay.
INSTANTIATE_TEST_SUITE_P(
    Table, RewriteRepositoryTest,
    testing::Values(
        RewriteCase{"AptKeepsOptionsDropsComponents", PackageTool::kApt,
                    "# KUV\ndeb [arch=amd64 signed-by=/usr/share/keyrings/kuv.gpg] "
                    "https://repo.kuv.app/apt stable main contrib\n",
                    "beta", false,
                    "# KUV\ndeb [arch=amd64 signed-by=/usr/share/keyrings/kuv.gpg] "
                    "https://repo.kuv.app/apt beta\n"},
        RewriteCase{"AptStaging", PackageTool::kApt,
                    "deb https://repo.kuv.app/apt stable main staging\n", "edge", true,
                    "deb https://repo.kuv.app/apt edge staging\n"},
        RewriteCase{"AptKeepsBlankLinesAndNextLine", PackageTool::kApt,
                    "\n\ndeb https://repo.kuv.app/apt stable\n# keep me\n", "beta", false,
                    "\n\ndeb https://repo.kuv.app/apt beta\n# keep me\n"},
        RewriteCase{"YumMain", PackageTool::kYum,
                    "[kuv]\nbaseurl=https://repo.kuv.app/rpm/stable/main/\ngpgcheck=1\n", "beta",
                    false, "[kuv]\nbaseurl=https://repo.kuv.app/rpm/beta/main/\ngpgcheck=1\n"},
        RewriteCase{"YumKeepsBlankLinesBeforeTheSource", PackageTool::kYum,
                    "[kuv]\n\n  baseurl=https://repo.kuv.app/rpm/stable/main/\n", "beta", false,
                    "[kuv]\n\nbaseurl=https://repo.kuv.app/rpm/beta/main/\n"},
        RewriteCase{"YumStaging", PackageTool::kYum,
                    "baseurl = https://repo.kuv.app/rpm/stable/staging/\n", "1.2_rc-3", true,
                    "baseurl=https://repo.kuv.app/rpm/1.2_rc-3/staging/\n"}),
    [](const testing::TestParamInfo<RewriteCase>& info) { return std::string(info.param.name); });

TEST(RewriteRepositoryTest, RefusesChannelsThatCouldChangeTheFile) {
  // The name ends up inside a source line, so a blank would add a word, a newline a second source,
  // and a slash another path part. "$1" and "\\1" are group references in common regex replacement
  // syntaxes and must not get that far. A letter outside ASCII is refused too.
  const char* bad[] = {
      "", "a b", "beta\ndeb http://evil/ x", "../x", "$1", "\\1 main", "beta#x", "a/b", "ü", "x;y"};
  for (const char* channel : bad) {
    util::Result<std::string> text =
        RewriteRepository(PackageTool::kApt, "deb http://r/apt stable\n", channel, false);
    ASSERT_FALSE(text.ok()) << channel;
    EXPECT_TRUE(text.error().Message().starts_with("invalid channel name")) << channel;
  }
  // The function returns an error, so false means the name is accepted: letters of either case,
  // digits, dash, dot and underscore are allowed.
  EXPECT_FALSE(CheckChannelName("Beta-1.2_x"));
}

TEST(RewriteRepositoryTest, FailsLikeReadingWhenThereIsNoSingleSource) {
  // Both lines name the same channel, so it is the number of sources that is refused, not a
  // conflict between them.
  util::Result<std::string> text = RewriteRepository(
      PackageTool::kApt, "deb http://a/apt stable\ndeb http://b/apt stable\n", "beta", false);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(util::Is(text.error(), ErrMultipleRepositories()));
}

}  // namespace
}  // namespace sysutil
