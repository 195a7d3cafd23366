// The schedule on which Register goes out again while no Assigned has come back, on made-up times.

#include "session/registration_retry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace torvane::session {
namespace {

using namespace std::chrono_literals;
using Clock = RegistrationRetry::Clock;

const Clock::time_point kT0 = Clock::time_point{} + 1000h;

// Runs the schedule with a caller that looks every millisecond and resends the moment it is due;
// returns the resend times, counted from the first Register.
std::vector<Clock::duration> resend_times(Clock::duration first, Clock::duration longest,
                                          Clock::duration until) {
  RegistrationRetry retry(first, longest, kT0);
  std::vector<Clock::duration> times;
  for (auto now = kT0; now <= kT0 + until; now += 1ms) {
    if (!retry.due(now)) continue;
    retry.sent(now);
    times.push_back(now - kT0);
  }
  return times;
}

TEST(RegistrationRetry, DoublesFromTheFirstDelayUpToTheLongest) {
  struct Case {
    Clock::duration first;
    Clock::duration longest;
    std::vector<Clock::duration> expected;  // within the first 20 s
  };
  const std::vector<Case> cases = {
      // The shipped schedule: 0.5, 1, 2, 4, 4, ... s apart.
      {500ms, 4s, {500ms, 1500ms, 3500ms, 7500ms, 11500ms, 15500ms, 19500ms}},
      // A longest delay that is no power-of-two step of the first: capped where the doubling
      // would pass it.
      {3s, 5s, {3s, 8s, 13s, 18s}},
      // A longest delay below the first: the first delay throughout.
      {6s, 1s, {6s, 12s, 18s}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resend_times(c.first, c.longest, 20s), c.expected)
        << "first " << c.first.count() << " longest " << c.longest.count();
  }
}

TEST(RegistrationRetry, NextDelayCountsFromWhenTheResendWentOut) {
  RegistrationRetry retry(500ms, 4s, kT0);
  EXPECT_FALSE(retry.due(kT0 + 499ms));
  EXPECT_TRUE(retry.due(kT0 + 500ms));
  // The loop was busy and resent late: the next one is a full (doubled) delay after that, not
  // bunched up to catch up with the plan.
  retry.sent(kT0 + 3s);
  EXPECT_EQ(retry.next_due(), kT0 + 4s);
  EXPECT_EQ(retry.sends(), 2u);
  retry.sent(kT0 + 4s);
  EXPECT_EQ(retry.next_due(), kT0 + 6s);
  EXPECT_EQ(retry.sends(), 3u);
}

}  // namespace
}  // namespace torvane::session
