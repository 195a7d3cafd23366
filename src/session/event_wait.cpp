#include "session/event_wait.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace torvane::session {

std::optional<SessionEvent> first_ready(std::size_t start,
                                        const std::array<bool, kSessionEventCount>& ready) {
  for (std::size_t step = 0; step < kSessionEventCount; ++step) {
    const std::size_t index = (start + step) % kSessionEventCount;
    if (ready[index]) return static_cast<SessionEvent>(index);
  }
  return std::nullopt;
}

std::size_t EventWait::draw_start() { return start_(random_); }

asio::awaitable<SessionEvent> EventWait::next(PeriodicTicks& tx_poll, PeriodicTicks& heartbeat,
                                              transport::Connection& connection) {
  using namespace asio::experimental::awaitable_operators;

  const std::size_t start = draw_start();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = PeriodicTicks::Clock::now();
    const std::array<bool, kSessionEventCount> ready{tx_poll.due(now), heartbeat.due(now),
                                                     connection.has_received()};
    if (const auto event = first_ready(start, ready)) {
      if (*event == SessionEvent::TxPoll) tx_poll.take();
      if (*event == SessionEvent::Heartbeat) heartbeat.take();
      co_return *event;
    }
    // Nothing is ready: sleep until a tick falls due or a datagram arrives, then look again.
    // The receive wait that loses is abandoned, which the connection allows without loss.
    timer.expires_at(std::min(tx_poll.next_due(), heartbeat.next_due()));
    co_await (timer.async_wait(asio::use_awaitable) || connection.wait_received());
  }
}

}  // namespace torvane::session
