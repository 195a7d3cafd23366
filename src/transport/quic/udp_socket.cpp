#include "transport/quic/udp_socket.hpp"

#include <asio/buffer.hpp>

namespace torvane::transport::quic {

namespace {

using asio::ip::udp;

Error socket_failure(const std::string& what, const std::error_code& error) {
  return Error{std::string(what) + ": " + error.message()};
}

// A burst of datagrams (a 229,500-byte frame is 255 of them) overflows the kernel's default
// receive buffer of about 200 KiB before the event loop reads it. Ask for more; the kernel caps
// the request at net.core.rmem_max / wmem_max, which is fine.
void enlarge_buffers(udp::socket& socket) {
  constexpr int kBufferBytes = 4 * 1024 * 1024;
  std::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kBufferBytes), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kBufferBytes), ignored);
}

}  // namespace

Result<std::shared_ptr<UdpSocket>> UdpSocket::open_client(const asio::any_io_executor& executor,
                                                          const udp::endpoint& remote) {
  udp::socket socket(executor);
  std::error_code error;
  socket.open(remote.protocol(), error);
  if (error) return socket_failure("cannot open UDP socket", error);
  socket.bind(udp::endpoint(remote.protocol(), 0), error);
  if (error) return socket_failure("cannot bind UDP socket", error);
  enlarge_buffers(socket);
  socket.connect(remote, error);
  if (error) return socket_failure("cannot reach " + remote.address().to_string(), error);
  socket.non_blocking(true, error);
  if (error) return socket_failure("UDP socket", error);
  return std::make_shared<UdpSocket>(std::move(socket), true);
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::open_server(const asio::any_io_executor& executor,
                                                          const udp::endpoint& local) {
  udp::socket socket(executor);
  std::error_code error;
  socket.open(local.protocol(), error);
  if (error) return socket_failure("cannot open UDP socket", error);
  socket.bind(local, error);
  if (error) {
    return Error{"cannot bind UDP " + local.address().to_string() + ":" +
                 std::to_string(local.port()) + ": " + error.message()};
  }
  enlarge_buffers(socket);
  socket.non_blocking(true, error);
  if (error) return socket_failure("UDP socket", error);
  return std::make_shared<UdpSocket>(std::move(socket), false);
}

udp::endpoint UdpSocket::local_endpoint() const {
  std::error_code error;
  return socket_.local_endpoint(error);
}

std::error_code UdpSocket::send(const udp::endpoint& to, std::span<const std::uint8_t> payload) {
  std::error_code error;
  const auto buffer = asio::buffer(payload.data(), payload.size());
  if (connected_) {
    socket_.send(buffer, 0, error);
  } else {
    socket_.send_to(buffer, to, 0, error);
  }
  return error;
}

void UdpSocket::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace torvane::transport::quic
