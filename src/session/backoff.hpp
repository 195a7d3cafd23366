#pragma once

// The wait between connection attempts: 2 s at first, doubled after every wait, never above 30 s.
// A successful connect starts the sequence again.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

namespace torvane::session {

inline constexpr std::uint64_t kFirstReconnectDelay = 2;
inline constexpr std::uint64_t kMaxReconnectDelay = 30;

// 2, 4, 8, 16, 30, 30, ...: twice the delay while that stays below the ceiling.
constexpr std::uint64_t next_reconnect_delay(std::uint64_t seconds) {
  return seconds < kMaxReconnectDelay / 2 ? seconds * 2 : kMaxReconnectDelay;
}

// Sleeps for the given time on the current coroutine's executor.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration);

class ReconnectBackoff {
 public:
  // `second` is how long one second of delay lasts; tests shrink it.
  explicit ReconnectBackoff(std::chrono::nanoseconds second) : second_(second) {}

  // The next wait in whole seconds; what the log reports.
  std::uint64_t delay_seconds() const { return seconds_; }

  void reset() { seconds_ = kFirstReconnectDelay; }

  // Sleeps the current delay, then lengthens it for the wait after this one.
  asio::awaitable<void> wait();

 private:
  std::chrono::nanoseconds second_;
  std::uint64_t seconds_ = kFirstReconnectDelay;
};

}  // namespace torvane::session
