/*
 * Checks that LogLimiter admits at most one line a second for each cause, and that an admitted
 * line returns how many were held back before it.
 */
#include "relay/log_limiter.hpp"

#include <gtest/gtest.h>

namespace torvane::relay {
namespace {

using namespace std::chrono_literals;

TEST(LogLimiter, OneLineASecondPerCauseCountingWhatWasLeftOut) {
  LogLimiter limiter;
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  EXPECT_EQ(limiter.admit(1, t0), 0u);
  EXPECT_EQ(limiter.admit(1, t0 + 10ms), std::nullopt);
  EXPECT_EQ(limiter.admit(1, t0 + 999ms), std::nullopt);
  EXPECT_EQ(limiter.admit(2, t0 + 999ms), 0u) << "causes are limited apart";
  EXPECT_EQ(limiter.admit(1, t0 + 1s), 2u);
  EXPECT_EQ(limiter.admit(1, t0 + 1500ms), std::nullopt);
  // Counts the one refused at 1.5 s.
  EXPECT_EQ(limiter.admit(1, t0 + 5s), 1u);
  EXPECT_EQ(limiter.admit(1, t0 + 7s), 0u);
}

}  // namespace
}  // namespace torvane::relay
