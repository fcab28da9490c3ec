/*
 * Checks how errors are combined and searched. Wrap puts context before the text and keeps the
 * cause, JoinErrors gathers failures into one flat list, and Is and As look through both. An empty
 * Error means success and converts to false, which the joining rules and Result build on.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace util {
namespace {

TEST(ErrorTest, WrapKeepsCauseForIs) {
  const Error sentinel = NewError("not found");
  const Error wrapped = Wrap(Wrap(sentinel, "failed to get"), "outer");
  EXPECT_EQ(wrapped.Message(), "outer: failed to get: not found");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, NewError("not found")));  // identity, not text
  EXPECT_FALSE(Is(Error(), sentinel));
}

TEST(ErrorTest, JoinErrorsRules) {
  const Error a = NewError("a"), b = NewError("b"), c = NewError("c");
  EXPECT_FALSE(JoinErrors(std::vector<Error>{}));
  EXPECT_FALSE(JoinErrors(Error(), Error()));
  EXPECT_EQ(JoinErrors(Error(), a), a);  // a single failure is kept unchanged
  EXPECT_EQ(JoinErrors(a, b).Message(), "[a, b]");

  // A list wrapped under a context of its own contributes its members only.
  const Error wrapped_list = Wrap(JoinErrors(a, b), "context");
  // "context" is gone from the joined text because the list is taken apart into its members; b can
  // still be found by identity.
  const Error joined = JoinErrors(wrapped_list, c);
  EXPECT_EQ(joined.Message(), "[a, b, c]");
  EXPECT_TRUE(Is(joined, b));

  // Joining one failure at a time stays flat.
  Error running;
  // The rounds give a, then [a, b], then [a, b, c]. Without flattening the last would read [[a,
  // b], c].
  for (const Error& e : {a, b, c}) running = JoinErrors(running, e);
  EXPECT_EQ(running.Message(), "[a, b, c]");
  ASSERT_NE(FindListMembers(running), nullptr);
  EXPECT_EQ(FindListMembers(running)->size(), 3u);
}

TEST(ErrorTest, OSErrorText) {
  const Error err = OSError("open", "/x/manifest.json", ENOENT);
  EXPECT_EQ(err.Message(), "open /x/manifest.json: no such file or directory");
  EXPECT_TRUE(IsNotExist(Wrap(err, "failed to read")));
  EXPECT_FALSE(IsNotExist(OSError("open", "/x", EACCES)));
  EXPECT_EQ(OSError("open", "/x", EACCES).Message(), "open /x: permission denied");
}

struct TypedNode : ErrorNode {
  TypedNode() : ErrorNode("typed") {}
  int payload = 7;
};

TEST(ErrorTest, AsFindsTypedErrorThroughWrapsAndLists) {
  const Error typed(std::make_shared<const TypedNode>());
  // The typed node is the second member of a list and has a wrap both above and below that list,
  // so the search must pass through both kinds of node.
  const Error chain = Wrap(JoinErrors(NewError("x"), Wrap(typed, "inner")), "outer");
  const TypedNode* found = As<TypedNode>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->payload, 7);
  EXPECT_EQ(As<TypedNode>(NewError("plain")), nullptr);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 3;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(good.error());
  Result<int> bad = NewError("bad");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "bad");
}

}  // namespace
}  // namespace util
