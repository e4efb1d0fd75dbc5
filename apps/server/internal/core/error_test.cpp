/*
 * Checks both ways of testing an error, by node identity with Is and by type with As, through
 * several layers of wrapping. The expected texts also fix how contexts are joined, and the last
 * test covers Result holding either a value or an error.
 */
#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/result.h"

namespace core {
namespace {

const Error kNotFound = Sentinel("record not found");

// Inside this unnamed namespace the name hides core::CodedError, so As<CodedError> below searches
// for this local type.
class CodedError : public ErrorValue {
 public:
  CodedError(std::string code, Error cause) : code(std::move(code)), cause(std::move(cause)) {}
  std::string Text() const override { return code + ": " + cause.Text(); }
  Error Unwrap() const override { return cause; }
  std::string code;
  Error cause;
};

TEST(ErrorTest, WrapPrefixesContextAndKeepsCauseTestable) {
  Error err = Wrap("open control database", Wrap("load row", kNotFound));
  EXPECT_EQ(err.Text(), "open control database: load row: record not found");
  EXPECT_TRUE(Is(err, kNotFound));
  EXPECT_FALSE(Is(err, Sentinel("record not found"))) << "identity, not text";
  EXPECT_FALSE(Wrap("anything", Error())) << "wrapping no error stays no error";
}

TEST(ErrorTest, AsFindsTheOutermostKindInTheChain) {
  Error inner = Make<CodedError>("INNER", kNotFound);
  // The chain runs from the "run" text to OUTER, "step", INNER and kNotFound. As must skip the
  // plain text node and stop at OUTER, while Is must go on to the end.
  Error outer = Wrap("run", Make<CodedError>("OUTER", Wrap("step", inner)));
  const CodedError* found = As<CodedError>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, "OUTER");
  EXPECT_TRUE(Is(outer, kNotFound));
  EXPECT_EQ(As<CodedError>(kNotFound), nullptr);
}

TEST(ErrorTest, WithTextPutsTheConditionFirst) {
  Error err = WithText(kNotFound.Text() + ": shape", kNotFound);
  EXPECT_EQ(err.Text(), "record not found: shape");
  EXPECT_TRUE(Is(Wrap("list", err), kNotFound));
}

TEST(ErrorTest, ErrnoKeepsNumberAndReadsLikeTheSystem) {
  Error err = Wrap("create dir", Errno("mkdir", "/x/y", ENOTDIR));
  // The text relies on the C library's English message for ENOTDIR.
  EXPECT_EQ(err.Text(), "create dir: mkdir /x/y: Not a directory");
  EXPECT_EQ(ErrnoOf(err), ENOTDIR);
  EXPECT_EQ(ErrnoOf(kNotFound), 0);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return New("odd");
    return v / 2;
  };
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  EXPECT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Text(), "odd");
  // A result that holds a value reports an empty error.
  EXPECT_FALSE(half(4).err());
}

}  // namespace
}  // namespace core
