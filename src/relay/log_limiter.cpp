/*
 * Keeps, for each cause, the time of its last admitted line and a count of those refused since.
 */
#include "relay/log_limiter.hpp"

#include <utility>

namespace torvane::relay {

std::optional<std::uint64_t> LogLimiter::admit(std::size_t cause, Clock::time_point now) {
  const auto [state, first] = states_.try_emplace(cause, State{now, 0});
  if (first) return 0;
  // Measured from the last admitted line, so a steady stream still gets one line per period.
  if (now - state->second.last_logged < period_) {
    ++state->second.left_out;
    return std::nullopt;
  }
  state->second.last_logged = now;
  return std::exchange(state->second.left_out, 0);
}

}  // namespace torvane::relay
