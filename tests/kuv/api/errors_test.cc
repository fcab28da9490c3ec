/*
 * Checks that the API's sentinel errors are recognised by identity and not by their text. Each
 * sentinel is wrapped, joined into a list and wrapped again, and util::Is must still find it,
 * while a new error with the same text must not match. Further tests compare the sentinels with
 * one another and check the functions that append a detail to one.
 */
#include "kuv/api/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/param_name.h"

namespace kuv {
namespace {

struct SentinelCase {
  // Points at the global sentinel itself; copies keep the identity too, as the vector in
  // AreDistinct shows.
  const util::Error* sentinel;
  std::string text;
};

// GoogleTest finds this function by argument-dependent lookup and prints the text in failure
// messages in place of the struct's raw bytes.
void PrintTo(const SentinelCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SentinelTest : public testing::TestWithParam<SentinelCase> {};

TEST_P(SentinelTest, IsRecognisedThroughWrapsAndListsButNotByText) {
  const util::Error& sentinel = *GetParam().sentinel;
  EXPECT_EQ(sentinel.Message(), GetParam().text);

  const util::Error wrapped = util::Wrap(util::Wrap(sentinel, "inner"), "outer");
  EXPECT_EQ(wrapped.Message(), "outer: inner: " + GetParam().text);
  EXPECT_TRUE(util::Is(wrapped, sentinel));

  // The sentinel sits second in the list and under two wraps, so the search has to go past the
  // first entry and down through the layers.
  const util::Error listed =
      util::Wrap(util::JoinErrors(util::NewError("first"), wrapped), "failed to save");
  EXPECT_TRUE(util::Is(listed, sentinel));

  // Same text, other identity: never taken for the sentinel.
  EXPECT_FALSE(util::Is(util::NewError(GetParam().text), sentinel));
}

INSTANTIATE_TEST_SUITE_P(All, SentinelTest,
                         testing::Values(SentinelCase{&ErrNotFound, "not found"},
                                         SentinelCase{&ErrNotImplemented, "not implemented"},
                                         SentinelCase{&ErrModulePermissionNotFound,
                                                      "permission not found"},
                                         SentinelCase{&ErrModuleNoPermission, "no permission"}),
                         [](const testing::TestParamInfo<SentinelCase>& info) {
                           // Test names may not contain spaces, which these texts do, so the text
                           // is converted first.
                           return testsupport::TestNameOf(info.param.text);
                         });

TEST(SentinelTest, AreDistinct) {
  const std::vector<util::Error> all = {ErrNotFound, ErrNotImplemented, ErrModulePermissionNotFound,
                                        ErrModuleNoPermission};
  // Every ordered pair is tried, so a match in one direction only would be caught as well.
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = 0; j < all.size(); ++j) {
      EXPECT_EQ(util::Is(all[i], all[j]), i == j) << i << " " << j;
    }
  }
}

TEST(DetailedErrorTest, PutsTheDetailAfterTheSentinel) {
  const util::Error not_found = ErrorModulePermissionNotFound("request.read");
  EXPECT_EQ(not_found.Message(), "permission not found: request.read");
  EXPECT_TRUE(util::Is(not_found, ErrModulePermissionNotFound));
  // Both permission sentinels speak of permissions, so a detailed error must match its own and not
  // the other.
  EXPECT_FALSE(util::Is(not_found, ErrModuleNoPermission));

  // The detail goes after the sentinel's text and the wrap before it, and neither hides the
  // identity.
  const util::Error no_permission = util::Wrap(ErrorModuleNoPermission("reload"), "ext/runtime");
  EXPECT_EQ(no_permission.Message(), "ext/runtime: no permission: reload");
  EXPECT_TRUE(util::Is(no_permission, ErrModuleNoPermission));
}

}  // namespace
}  // namespace kuv
