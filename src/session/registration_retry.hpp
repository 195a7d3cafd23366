#pragma once

// When the session sends Register again while no Assigned has come back: the first time one delay
// after the first Register, then after twice the delay before, never more than the longest delay
// apart, for as long as the session lasts. A new session starts from the first delay again.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace torvane::session {

class RegistrationRetry {
 public:
  using Clock = std::chrono::steady_clock;

  RegistrationRetry(Clock::duration first_delay, Clock::duration longest_delay,
                    Clock::time_point first_sent)
      : delay_(first_delay),
        longest_(std::max(first_delay, longest_delay)),
        next_due_(first_sent + first_delay) {}

  bool due(Clock::time_point now) const { return now >= next_due_; }

  // Register went out again at `now`; the next one waits twice as long, up to the longest delay.
  // Counted from when it went out, so a busy loop delays the schedule instead of bunching it.
  void sent(Clock::time_point now) {
    ++sends_;
    delay_ = std::min(delay_ * 2, longest_);
    next_due_ = now + delay_;
  }

  // Register datagrams sent in this session, the first included.
  std::uint32_t sends() const { return sends_; }
  Clock::time_point next_due() const { return next_due_; }

 private:
  Clock::duration delay_;
  Clock::duration longest_;
  Clock::time_point next_due_;
  std::uint32_t sends_ = 1;
};

}  // namespace torvane::session
