#pragma once

// What a client connection has received and not yet handed out: datagrams in arrival order, then
// the error that ended the session. Bounded like a socket's receive buffer (a ByteQueue): beyond
// the bound a datagram is dropped and counted. A waiter sleeps on a timer that never expires by
// itself; any change cancels it, and a waiter that gives up takes nothing with it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "transport/transport.hpp"
#include "util/byte_queue.hpp"
#include "util/result.hpp"

namespace torvane::transport {

struct ReceiveBounds {
  std::size_t max_datagrams = 4096;
  std::size_t max_bytes = 8 * 1024 * 1024;
};

class ReceiveQueue {
 public:
  explicit ReceiveQueue(const asio::any_io_executor& executor, ReceiveBounds bounds = {});

  // Told `true` once the queue is half full, `false` once it has drained to an eighth: a
  // connection that holds its reading meanwhile slows its peer down rather than overflows here.
  void set_hold(std::function<void(bool held)> hold) { hold_ = std::move(hold); }
  // Rung with every datagram queued and at the end, besides waking wait().
  void set_bell(std::function<void()> bell) { bell_ = std::move(bell); }

  // Queues a copy; false (and counted) when the bound is reached or the session has ended.
  bool push(std::span<const std::uint8_t> datagram);
  // The session is over; the first reason given is the one reported.
  void end(Error reason);

  bool ended() const { return terminal_.has_value(); }
  const std::optional<Error>& terminal() const { return terminal_; }
  bool has_item() const { return !datagrams_.empty() || terminal_.has_value(); }
  // The oldest datagram, else the terminal error. Only when has_item().
  Result<Datagram> take();
  // Up to `max` datagrams appended to `out`, oldest first; the terminal error once every
  // datagram before it is out (the datagrams appended by the same call come first).
  Result<void> take_batch(std::size_t max, std::vector<Datagram>& out);

  // Completes once has_item() holds, or when the caller's wait is cancelled.
  asio::awaitable<void> wait();

  std::uint64_t dropped() const { return datagrams_.dropped(); }
  std::size_t size() const { return datagrams_.size(); }

 private:
  void wake() {
    waker_.cancel();
    if (bell_) bell_();
  }
  void release_if_drained();

  ByteQueue datagrams_;
  std::optional<Error> terminal_;
  asio::steady_timer waker_;
  std::function<void(bool)> hold_;
  std::function<void()> bell_;
  bool held_ = false;
};

}  // namespace torvane::transport
