// Drops reported at most once an interval, on made-up times.

#include "session/drop_summary.hpp"

#include <gtest/gtest.h>

namespace torvane::session {
namespace {

using namespace std::chrono_literals;
using Clock = DropSummary::Clock;

const Clock::time_point kT0 = Clock::time_point{} + 1000h;

TEST(DropSummary, FirstDropsAreReportedAtOnceLaterOnesOncePerInterval) {
  DropSummary summary(1s);
  EXPECT_EQ(summary.add(0, kT0), 0u);  // nothing dropped, nothing to say
  EXPECT_EQ(summary.add(3, kT0), 3u);
  EXPECT_EQ(summary.add(2, kT0 + 100ms), 0u);
  EXPECT_EQ(summary.add(5, kT0 + 999ms), 0u);
  // The interval is over: a look without new drops lets the held-back ones out, all together.
  EXPECT_EQ(summary.add(0, kT0 + 1s), 7u);
  EXPECT_EQ(summary.add(0, kT0 + 5s), 0u);
  // A quiet spell longer than the interval: the next drop is reported at once again.
  EXPECT_EQ(summary.add(1, kT0 + 5s), 1u);
  EXPECT_EQ(summary.add(1, kT0 + 5500ms), 0u);
  EXPECT_EQ(summary.add(1, kT0 + 6s), 2u);
}

}  // namespace
}  // namespace torvane::session
