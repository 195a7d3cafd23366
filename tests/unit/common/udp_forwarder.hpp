#pragma once

// A UDP forwarder between one client and a server, on the test's io_context, that can drop
// everything in either direction: the smallest fault proxy that shows how a connection behaves
// when its packets, or the acknowledgements of them, stop arriving for a while.

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>

namespace torvane::test_support {

class UdpForwarder {
 public:
  UdpForwarder(asio::io_context& io, asio::ip::udp::endpoint server)
      : server_(server),
        front_(io, asio::ip::udp::endpoint(server.address(), 0)),
        back_(io, asio::ip::udp::endpoint(server.address(), 0)) {
    receive_from_client();
    receive_from_server();
  }
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  // Where the client sends.
  asio::ip::udp::endpoint endpoint() const { return front_.local_endpoint(); }

  bool drop_to_server = false;
  bool drop_to_client = false;
  std::uint64_t dropped = 0;

 private:
  // A receive may have completed just before the forwarder went; its handler then runs later
  // and must not touch anything.
  void receive_from_client() {
    front_.async_receive_from(asio::buffer(from_client_), client_endpoint_,
                              [this, alive = std::weak_ptr<char>(alive_)](
                                  const std::error_code& error, std::size_t size) {
                                if (alive.expired() || error == asio::error::operation_aborted) {
                                  return;
                                }
                                if (!error) {
                                  client_ = client_endpoint_;
                                  forward(back_, server_, from_client_, size, drop_to_server);
                                }
                                receive_from_client();
                              });
  }

  void receive_from_server() {
    back_.async_receive_from(asio::buffer(from_server_), server_endpoint_,
                             [this, alive = std::weak_ptr<char>(alive_)](
                                 const std::error_code& error, std::size_t size) {
                               if (alive.expired() || error == asio::error::operation_aborted) {
                                 return;
                               }
                               if (!error && client_) {
                                 forward(front_, *client_, from_server_, size, drop_to_client);
                               }
                               receive_from_server();
                             });
  }

  void forward(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
               const std::array<std::uint8_t, 65536>& packet, std::size_t size, bool drop) {
    if (drop) {
      ++dropped;
      return;
    }
    std::error_code ignored;
    socket.send_to(asio::buffer(packet.data(), size), to, 0, ignored);
  }

  std::shared_ptr<char> alive_ = std::make_shared<char>();
  asio::ip::udp::endpoint server_;
  asio::ip::udp::socket front_;  // faces the client
  asio::ip::udp::socket back_;   // faces the server
  std::optional<asio::ip::udp::endpoint> client_;
  asio::ip::udp::endpoint client_endpoint_;
  asio::ip::udp::endpoint server_endpoint_;
  std::array<std::uint8_t, 65536> from_client_{};
  std::array<std::uint8_t, 65536> from_server_{};
};

}  // namespace torvane::test_support
