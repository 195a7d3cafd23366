/*
 * Default behaviour for connections that do not override it: a wait for room that sleeps until
 * cancelled, and a batch take built on take_received().
 */
#include "transport/transport.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace torvane::transport {

asio::awaitable<void> Connection::wait_datagram_room() {
  if (datagram_room() > 0) co_return;
  // Nothing will ever announce room: sleep until the caller abandons the wait.
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  std::error_code ignored;
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

Result<void> Connection::take_received_batch(std::size_t max, std::vector<Datagram>& out) {
  // With max 4 and two datagrams before the error, both are appended and the third take returns
  // the error; max 0 takes nothing.
  for (std::size_t taken = 0; taken < max && has_received(); ++taken) {
    Result<Datagram> received = take_received();
    if (!received) return received.error();
    out.push_back(std::move(received).value());
  }
  return {};
}

}  // namespace torvane::transport
