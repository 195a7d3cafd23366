#pragma once

// At most one log line a second per cause, so that a hostile client repeating what the relay
// refuses cannot flood the log: the first occurrence is logged, later ones within the second are
// only counted, and the next line says how many were left out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "relay/relay_types.hpp"

namespace torvane::relay {

class LogLimiter {
 public:
  explicit LogLimiter(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}

  // Empty: leave this one out. Otherwise log it, and say how many of its cause were left out
  // since the last line.
  std::optional<std::uint64_t> admit(std::size_t cause, Clock::time_point now);

 private:
  struct State {
    Clock::time_point last_logged;
    std::uint64_t left_out = 0;
  };

  Clock::duration period_;
  std::unordered_map<std::size_t, State> states_;
};

}  // namespace torvane::relay
