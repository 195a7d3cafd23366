#pragma once

// The UDP socket under QUIC connections: a client's own connected socket, or the server's one
// socket shared by all its connections. Sends never wait: a full kernel buffer comes back as
// would_block and the connection keeps the packet until the socket is writable.

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

#include "util/result.hpp"

namespace torvane::transport::quic {

class UdpSocket {
 public:
  // A client socket: bound to the wildcard address of the remote's family with port 0, then
  // connected so that ICMP errors (connection refused) reach us.
  static Result<std::shared_ptr<UdpSocket>> open_client(const asio::any_io_executor& executor,
                                                        const asio::ip::udp::endpoint& remote);
  // A server socket bound to `local` (port 0 picks a free port).
  static Result<std::shared_ptr<UdpSocket>> open_server(const asio::any_io_executor& executor,
                                                        const asio::ip::udp::endpoint& local);

  UdpSocket(asio::ip::udp::socket socket, bool connected)
      : socket_(std::move(socket)), connected_(connected) {}

  asio::ip::udp::socket& socket() { return socket_; }
  asio::ip::udp::endpoint local_endpoint() const;

  // One UDP payload; a connected socket ignores `to`.
  std::error_code send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> payload);
  void close();

 private:
  asio::ip::udp::socket socket_;
  bool connected_;
};

inline bool is_would_block(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

}  // namespace torvane::transport::quic
