/*
 * Waits on a timer that suspends the coroutine, leaving its executor free for other work.
 */
#include "session/backoff.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace torvane::session {

asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> ReconnectBackoff::wait() {
  co_await sleep_for(second_ * static_cast<std::int64_t>(seconds_));
  // Lengthened only after the sleep, so delay_seconds() reports the current wait until it ends.
  seconds_ = next_reconnect_delay(seconds_);
}

}  // namespace torvane::session
