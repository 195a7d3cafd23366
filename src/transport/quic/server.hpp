#pragma once

// A QUIC server on one UDP socket: accepts connections (ALPN h3, our certificate), routes
// packets to them by connection ID, and gives each established connection a handler made by
// the application.
//
// Lifetime: the server owns its connections and their handlers. A handler is made when the
// connection's handshake completes and lives until its on_closed() has returned (destroyed
// shortly after, outside the call). Destroying the server closes every connection
// (CONNECTION_CLOSE, application code 0) and calls no handler.

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "transport/quic/connection.hpp"
#include "transport/quic/settings.hpp"
#include "transport/tls/certificate.hpp"
#include "util/result.hpp"

namespace torvane::transport::quic {

namespace detail {
class ServerEngine;
}

struct ServerOptions {
  // Address and port to listen on; port 0 takes a free one (see local_endpoint()).
  asio::ip::udp::endpoint bind;
  tls::ServerCertificate certificate;
  ConnectionSettings settings;
};

// Makes the handler of a connection whose handshake just completed; the Connection stays valid
// until the handler's on_closed() returns. Returning null refuses the connection (closed with
// application code 0). Then the handler's on_handshake_completed() follows at once.
using HandlerFactory = std::function<std::unique_ptr<ConnectionHandler>(Connection&)>;

class QuicServer {
 public:
  static Result<std::unique_ptr<QuicServer>> create(asio::any_io_executor executor,
                                                    const ServerOptions& options,
                                                    HandlerFactory factory);
  explicit QuicServer(std::shared_ptr<detail::ServerEngine> engine);
  QuicServer(const QuicServer&) = delete;
  QuicServer& operator=(const QuicServer&) = delete;
  ~QuicServer();

  asio::ip::udp::endpoint local_endpoint() const;
  // Connections alive, established or still in their handshake.
  std::size_t connection_count() const;
  // Of those, the ones still in their handshake.
  std::size_t handshaking_count() const;
  // New clients' Initials dropped unanswered because a connection bound of the settings was full.
  std::uint64_t dropped_initials() const;
  // New clients asked to validate their address (Retry packets sent), Initials whose Retry
  // token did not verify (answered INVALID_TOKEN), and clients refused because their address held
  // as many connections as the settings allow one address.
  std::uint64_t retries_sent() const;
  std::uint64_t invalid_retry_tokens() const;
  std::uint64_t refused_over_source_bound() const;
  // Short-header packets for connections this server does not know (a previous run's), answered
  // with a stateless reset, and those left unanswered over the settings' rate limit.
  std::uint64_t stateless_resets_sent() const;
  std::uint64_t stateless_resets_withheld() const;

 private:
  std::shared_ptr<detail::ServerEngine> engine_;
};

}  // namespace torvane::transport::quic
