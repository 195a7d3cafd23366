#include "util/token_bucket.hpp"

#include <gtest/gtest.h>

namespace torvane {
namespace {

using std::chrono::milliseconds;

int take_all(TokenBucket& bucket, TokenBucket::Clock::time_point now, int at_most = 1000) {
  int taken = 0;
  while (taken < at_most && bucket.take(now)) ++taken;
  return taken;
}

TEST(TokenBucket, StartsFullAndEmptiesAfterItsBurst) {
  TokenBucket bucket(10, 4);
  const auto start = TokenBucket::Clock::now();
  EXPECT_EQ(take_all(bucket, start), 4);
  EXPECT_FALSE(bucket.take(start));
}

TEST(TokenBucket, RefillsAtItsRate) {
  TokenBucket bucket(10, 4);
  const auto start = TokenBucket::Clock::now();
  ASSERT_EQ(take_all(bucket, start), 4);
  EXPECT_FALSE(bucket.take(start + milliseconds(50))) << "half a token is not one";
  EXPECT_TRUE(bucket.take(start + milliseconds(100)));
  EXPECT_FALSE(bucket.take(start + milliseconds(100)));
  EXPECT_EQ(take_all(bucket, start + milliseconds(400)), 3);
}

TEST(TokenBucket, NeverHoldsMoreThanItsBurst) {
  TokenBucket bucket(10, 4);
  const auto start = TokenBucket::Clock::now();
  ASSERT_EQ(take_all(bucket, start), 4);
  EXPECT_EQ(take_all(bucket, start + std::chrono::hours(1)), 4);
}

TEST(TokenBucket, AClockReadOutOfOrderAddsNothing) {
  TokenBucket bucket(10, 4);
  const auto start = TokenBucket::Clock::now();
  ASSERT_EQ(take_all(bucket, start), 4);
  EXPECT_FALSE(bucket.take(start - std::chrono::seconds(5)));
  EXPECT_FALSE(bucket.take(start));
  EXPECT_TRUE(bucket.take(start + milliseconds(100)));
}

}  // namespace
}  // namespace torvane
