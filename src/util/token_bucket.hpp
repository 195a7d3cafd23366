#pragma once

// A token bucket: at most `rate` events per second on average, in bursts of at most `burst`.
// Time is passed in, so that tests can drive it.

#include <chrono>

namespace torvane {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts full.
  TokenBucket(double rate_per_second, double burst);

  // Takes one token if there is one; false when the bucket is empty.
  bool take(Clock::time_point now);

 private:
  void refill(Clock::time_point now);

  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_{};
  bool started_ = false;
};

}  // namespace torvane
