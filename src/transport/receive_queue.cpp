#include "transport/receive_queue.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace torvane::transport {

ReceiveQueue::ReceiveQueue(const asio::any_io_executor& executor, ReceiveBounds bounds)
    : bounds_(bounds), waker_(executor, asio::steady_timer::time_point::max()) {}

bool ReceiveQueue::push(std::span<const std::uint8_t> datagram) {
  if (terminal_) return false;
  if (datagrams_.size() >= bounds_.max_datagrams || datagram.size() > bounds_.max_bytes - bytes_) {
    ++dropped_;
    return false;
  }
  bytes_ += datagram.size();
  datagrams_.emplace_back(datagram.begin(), datagram.end());
  wake();
  return true;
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
  Datagram datagram = std::move(datagrams_.front());
  datagrams_.pop_front();
  bytes_ -= datagram.size();
  return datagram;
}

asio::awaitable<void> ReceiveQueue::wait() {
  while (!has_item()) {
    // Cancelled by wake() or by the caller; only the latter leaves the cancellation state set.
    std::error_code ignored;
    co_await waker_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace torvane::transport
