#pragma once

// Turns a stream of drops into at most one report per interval: the first drop is reported at
// once, those that follow within the interval are added up and reported together once it is over.

#include <chrono>
#include <cstdint>
#include <optional>

namespace torvane::session {

class DropSummary {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DropSummary(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // Adds the drops seen at `now` (none is fine: it lets a pending count out once the interval is
  // over). Returns how many to report now; zero for nothing to report.
  std::uint64_t add(std::uint64_t dropped, Clock::time_point now) {
    pending_ += dropped;
    if (pending_ == 0 || (reported_once_ && now < next_report_)) return 0;
    const std::uint64_t reported = pending_;
    pending_ = 0;
    reported_once_ = true;
    next_report_ = now + interval_;
    return reported;
  }

  // When add() would let out the drops it holds back; none when it holds none.
  std::optional<Clock::time_point> held_back_until() const {
    if (pending_ == 0) return std::nullopt;
    return next_report_;
  }

 private:
  Clock::duration interval_;
  std::uint64_t pending_ = 0;
  bool reported_once_ = false;
  Clock::time_point next_report_{};
};

}  // namespace torvane::session
