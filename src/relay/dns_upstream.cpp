/*
 * Keeps one UDP socket connected to a resolver: queries go out through it at once, and what comes
 * back goes to the callback. open() readies the socket and starts the first receive. Each receive
 * that ends without a fatal error starts the next, so one buffer serves them all. Nothing here
 * matches an answer to its query.
 */
#include "relay/dns_upstream.hpp"

#include <asio/buffer.hpp>

namespace torvane::relay {

DnsUpstream::DnsUpstream(asio::any_io_executor executor, OnAnswer on_answer)
    : socket_(executor), on_answer_(std::move(on_answer)) {}

// Closing aborts the pending receive, but its handler runs later, when this object is gone. The
// handler shares ownership of the flag, so it can still read false and return before touching a
// member.
DnsUpstream::~DnsUpstream() {
  *alive_ = false;
  asio::error_code ignored;
  socket_.close(ignored);
}

Result<std::unique_ptr<DnsUpstream>> DnsUpstream::open(asio::any_io_executor executor,
                                                       const asio::ip::udp::endpoint& resolver,
                                                       OnAnswer on_answer) {
  std::unique_ptr<DnsUpstream> upstream(new DnsUpstream(executor, std::move(on_answer)));
  asio::error_code ec;
  // Each step runs only if the one before succeeded, so ec keeps the first failure for the
  // message.
  upstream->socket_.open(resolver.protocol(), ec);
  if (!ec) upstream->socket_.non_blocking(true, ec);
  if (!ec) upstream->socket_.connect(resolver, ec);
  if (ec) {
    return Error{"--gateway-dns " + resolver.address().to_string() + ":" +
                 std::to_string(resolver.port()) + ": " + ec.message()};
  }
  upstream->receive();
  return upstream;
}

bool DnsUpstream::send(std::span<const std::uint8_t> query) {
  asio::error_code ec;
  socket_.send(asio::buffer(query.data(), query.size()), 0, ec);
  return !ec;
}

void DnsUpstream::receive() {
  socket_.async_receive(
      asio::buffer(buffer_), [this, alive = alive_](const asio::error_code& ec, std::size_t size) {
        if (!*alive || ec == asio::error::operation_aborted) return;
        // A refused or unreachable resolver reports on the connected socket;
        // the queries wait out their time-out and the socket stays. Any other
        // error would repeat at once: the socket is given up.
        if (!ec) {
          // The span points into buffer_, which the next receive overwrites: a callback that needs
          // the bytes later must copy them.
          on_answer_({buffer_.data(), size});
        } else if (ec != asio::error::connection_refused && ec != asio::error::host_unreachable &&
                   ec != asio::error::network_unreachable) {
          return;
        }
        receive();
      });
}

}  // namespace torvane::relay
