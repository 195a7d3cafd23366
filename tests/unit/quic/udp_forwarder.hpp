/*
 * Relays datagrams between two loopback sockets, the front one facing the client and the back one
 * the server. Each socket has a read that starts itself again after every packet, so nothing moves
 * unless the io_context is run. A packet at the front also records the sender's address, which is
 * where server packets are sent, so the client has to speak first. Until a server is set, client
 * packets are counted but go nowhere.
 */
#pragma once

// A UDP forwarder between one client and a server it can be pointed at anew, as a restarted
// relay takes over its address; it can swallow what the server sends, and it keeps the size of
// every packet it passes on, each way.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace torvane::transport::quic::testing {

class Forwarder {
 public:
  // Port 0 lets the system choose. The buffers exceed the largest UDP payload, so no packet is cut
  // short and the recorded sizes are true.
  explicit Forwarder(asio::io_context& io)
      : front_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        back_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        front_buffer_(64 * 1024),
        back_buffer_(64 * 1024) {
    read_front();
    read_back();
  }

  asio::ip::udp::endpoint endpoint() const { return front_.local_endpoint(); }
  void point_at(asio::ip::udp::endpoint server) { server_ = server; }
  void drop_from_server(bool drop) { drop_from_server_ = drop; }

  const std::vector<std::size_t>& sizes_to_server() const { return to_server_; }
  // Includes packets that were dropped, since the size is recorded before the drop flag is
  // checked.
  const std::vector<std::size_t>& sizes_from_server() const { return from_server_sizes_; }

 private:
  void read_front() {
    front_.async_receive_from(asio::buffer(front_buffer_), client_,
                              [this](std::error_code error, std::size_t size) {
                                // Destroying the socket completes the read with an error, possibly
                                // after this object is gone, so no member may be touched before
                                // this return.
                                if (error) return;
                                to_server_.push_back(size);
                                if (server_)
                                  back_.send_to(asio::buffer(front_buffer_, size), *server_);
                                // Only now may the buffer be overwritten: the send above is
                                // synchronous and has finished with it.
                                read_front();
                              });
  }
  void read_back() {
    back_.async_receive_from(asio::buffer(back_buffer_), from_server_,
                             [this](std::error_code error, std::size_t size) {
                               if (error) return;
                               from_server_sizes_.push_back(size);
                               if (!drop_from_server_) {
                                 front_.send_to(asio::buffer(back_buffer_, size), client_);
                               }
                               read_back();
                             });
  }

  asio::ip::udp::socket front_;
  asio::ip::udp::socket back_;
  std::vector<std::uint8_t> front_buffer_;
  std::vector<std::uint8_t> back_buffer_;
  asio::ip::udp::endpoint client_;
  asio::ip::udp::endpoint from_server_;
  std::optional<asio::ip::udp::endpoint> server_;
  bool drop_from_server_ = false;
  std::vector<std::size_t> to_server_;
  std::vector<std::size_t> from_server_sizes_;
};

}  // namespace torvane::transport::quic::testing
