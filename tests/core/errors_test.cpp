/*
 * Checks that errors are values that carry text and an optional cause. Errorf formats a message
 * and links the %w argument as its cause; Is then walks that chain and compares identity, not
 * text. An empty Error means success, and Result holds either a value or an error.
 */
#include "helvox/pkg/core/errors.hpp"

#include <gtest/gtest.h>

namespace helvox {
namespace {

const Error ErrFixed = Error::New("fixed failure");

TEST(Errors, WrapChainKeepsCausesAndText) {
  Error base = Errorf("dial tcp %s: refused", "10.0.0.1:443");
  Error once = Errorf("can't send request: %w", base);
  Error twice = Errorf("can't send request: %w", once);

  EXPECT_EQ(twice.Message(),
            "can't send request: can't send request: dial tcp 10.0.0.1:443: refused");
  // Unwrap takes off one layer at a time and gives an empty error at the end of the chain.
  EXPECT_EQ(twice.Unwrap(), once);
  EXPECT_EQ(twice.Unwrap().Unwrap(), base);
  EXPECT_FALSE(base.Unwrap());
}

TEST(Errors, FixedErrorsCompareByIdentityThroughTheChain) {
  Error wrapped = Errorf("outer %d: %w", 3, Errorf("inner: %w", ErrFixed));
  EXPECT_TRUE(Is(wrapped, ErrFixed));
  // Same text, different identity.
  EXPECT_FALSE(Is(wrapped, Error::New("fixed failure")));
  EXPECT_FALSE(Is(Errorf("no cause %s", ErrFixed), ErrFixed)) << "%s formats, only %w wraps";
  EXPECT_EQ(Errorf("no cause %s", ErrFixed).Message(), "no cause fixed failure");
}

TEST(Errors, EmptyErrorIsSuccess) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Message(), "");
  // Success matches only success; a real error never matches the empty one.
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_FALSE(Is(ErrFixed, Error()));
}

TEST(Errors, PercentSignsSurviveFormatting) {
  EXPECT_EQ(Errorf("100%% of %w", ErrFixed).Message(), "100% of fixed failure");
}

// An error path must not end the process: a verb printf does not know still
// gives an error, with the cause kept.
TEST(Errors, AnUnknownVerbGivesTheFormatNotAnException) {
  Error err = Errorf("got %q: %w", std::string("soon"), ErrFixed);
  // The unformatted text comes first, followed by the reason, and the %w cause is still linked.
  EXPECT_TRUE(err.Message().starts_with("got %q: %w (bad format: ")) << err.Message();
  EXPECT_TRUE(Is(err, ErrFixed));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 42;
  Result<int> bad = Errorf("broken: %w", ErrFixed);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 42);
  EXPECT_FALSE(good.error());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrFixed));
}

}  // namespace
}  // namespace helvox
