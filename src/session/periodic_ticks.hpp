#pragma once

// A periodic timer kept as a deadline of our own, so that a tick survives a wait that another
// event won: the first tick is due at once, each later one a period after the one before, and
// ticks that fell due while the loop was busy are delivered one after another, none skipped.

#include <chrono>

namespace torvane::session {

class PeriodicTicks {
 public:
  using Clock = std::chrono::steady_clock;

  PeriodicTicks(Clock::duration period, Clock::time_point first_due)
      : period_(period), next_due_(first_due) {}

  bool due(Clock::time_point now) const { return now >= next_due_; }
  Clock::time_point next_due() const { return next_due_; }

  // Consumes the tick that is due; the next one follows a period later, not a period from now.
  void take() { next_due_ += period_; }

 private:
  Clock::duration period_;
  Clock::time_point next_due_;
};

}  // namespace torvane::session
