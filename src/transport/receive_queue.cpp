/*
 * Carries datagrams from the code that pushes them to a coroutine that takes them, and delivers
 * the terminal error after the last one. Pushing and ending both wake the waiter; taking can lift
 * the hold that a filling queue placed on its source.
 */
#include "transport/receive_queue.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace torvane::transport {

ReceiveQueue::ReceiveQueue(const asio::any_io_executor& executor, ReceiveBounds bounds)
    : datagrams_(ByteQueueLimits{.max_items = bounds.max_datagrams, .max_bytes = bounds.max_bytes}),
      waker_(executor, asio::steady_timer::time_point::max()) {}

bool ReceiveQueue::push(std::span<const std::uint8_t> datagram) {
  if (terminal_) return false;
  // Handed out at once, never aged: no clock reading for it.
  if (!datagrams_.push_copy(datagram, QueueClock::time_point{})) return false;
  wake();
  // The wide gap between the two thresholds stops the hold from flapping: at the default 4096
  // datagrams it sets in near 2048 and lifts near 512.
  if (hold_ && !held_ && datagrams_.fuller_than(2)) {
    held_ = true;
    hold_(true);
  }
  return true;
}

void ReceiveQueue::release_if_drained() {
  if (!held_ || datagrams_.fuller_than(8)) return;
  held_ = false;
  hold_(false);
}

void ReceiveQueue::end(Error reason) {
  if (terminal_) return;
  terminal_ = std::move(reason);
  wake();
}

Result<Datagram> ReceiveQueue::take() {
  if (datagrams_.empty()) {
    if (terminal_) return *terminal_;
    return Error{"nothing received"};
  }
  Datagram datagram = datagrams_.pop();
  release_if_drained();
  return datagram;
}

Result<void> ReceiveQueue::take_batch(std::size_t max, std::vector<Datagram>& out) {
  for (std::size_t taken = 0; taken < max && !datagrams_.empty(); ++taken) {
    out.push_back(datagrams_.pop());
  }
  release_if_drained();
  // With three datagrams queued, the session ended and max 2, the first call succeeds with two;
  // the second appends the last and returns the error.
  if (datagrams_.empty() && terminal_) return *terminal_;
  return {};
}

asio::awaitable<void> ReceiveQueue::wait() {
  // Waking proves nothing by itself, so the condition is tested again.
  while (!has_item()) {
    // Cancelled by wake() or by the caller; only the latter leaves the cancellation state set.
    std::error_code ignored;
    co_await waker_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace torvane::transport
