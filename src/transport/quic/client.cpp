#include "transport/quic/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

#include "transport/quic/connection_core.hpp"
#include "transport/quic/udp_socket.hpp"

namespace torvane::transport::quic {

namespace {

// Receive calls per wake-up (each takes several datagrams) before the connection writes its
// answers.
constexpr int kReceivesPerWakeup = 4;

// Feeds the connection until it ends; the connection closes the socket when it does.
asio::awaitable<void> read_loop(std::shared_ptr<detail::ConnectionCore> core,
                                std::shared_ptr<UdpSocket> socket, asio::ip::udp::endpoint remote) {
  auto& udp = socket->socket();
  while (!core->finished()) {
    std::error_code error;
    co_await udp.async_wait(asio::socket_base::wait_read,
                            asio::redirect_error(asio::use_awaitable, error));
    if (core->finished() || error == asio::error::operation_aborted) break;
    if (error) {
      core->socket_error(error);
      continue;
    }
    for (int round = 0; round < kReceivesPerWakeup && !core->finished(); ++round) {
      error = socket->receive_available();
      // A connected socket hears only its peer.
      for (const ReceivedPacket& packet : socket->received()) {
        core->receive_packet(remote, packet.bytes);
      }
      if (error) {
        core->socket_error(error);  // would_block: the batch is over
        break;
      }
    }
    core->packets_done();
  }
}

// The hooks point into connect()'s frame; they go when it does.
struct HooksReset {
  detail::ConnectionCore* core;
  ~HooksReset() { core->set_hooks({}); }
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<Connection>>> connect(asio::any_io_executor executor,
                                                             asio::ip::udp::endpoint remote,
                                                             ClientOptions options,
                                                             ConnectionHandler& handler) {
  auto socket = UdpSocket::open_client(executor, remote);
  if (!socket) co_return socket.error();
  auto created = detail::ConnectionCore::create_client(executor, socket.value(), remote,
                                                       options.tls, options.settings);
  if (!created) co_return created.error();
  std::shared_ptr<detail::ConnectionCore> core = std::move(created.value());
  auto connection = std::make_unique<Connection>(core);
  core->set_handler(&handler, connection.get());

  asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
  bool completed = false;
  std::optional<Error> failure;
  core->set_hooks(detail::CoreHooks{.handshake_completed =
                                        [&] {
                                          completed = true;
                                          wake.cancel();
                                        },
                                    .finished =
                                        [&](const Error& reason) {
                                          if (completed) return;
                                          failure = reason;
                                          wake.cancel();
                                        },
                                    .connection_id_issued = {},
                                    .connection_id_retired = {}});
  HooksReset reset{core.get()};

  asio::co_spawn(executor, read_loop(core, socket.value(), remote), asio::detached);
  core->start();  // the first Initial goes out before anything waits
  while (!completed && !failure) {
    std::error_code ignored;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // Woken by neither: the caller cancelled the attempt. The connection closes as it goes.
    if (!completed && !failure) co_return Error{"connect cancelled"};
  }
  if (failure) co_return *failure;
  co_return std::move(connection);
}

}  // namespace torvane::transport::quic
