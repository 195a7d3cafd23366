#pragma once

// Opening a QUIC connection to a server: UDP socket, handshake with ALPN h3, the certificate
// check of the configuration.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <memory>

#include "transport/quic/connection.hpp"
#include "transport/quic/settings.hpp"
#include "transport/tls/client_tls_session.hpp"
#include "util/result.hpp"

namespace torvane::transport::quic {

struct ClientOptions {
  // Server name (SNI for DNS names, the name a standard check expects) and certificate check.
  tls::ClientTlsConfig tls;
  ConnectionSettings settings;
};

// Completes when the handshake has completed, or with the reason it failed: "connection
// refused", "handshake timed out", "certificate hash mismatch", "The certificate is NOT trusted.
// The certificate issuer is unknown.", "TLS alert from peer: …", …
//
// `handler` receives the connection's events from the first packet on (its
// on_handshake_completed() runs before this returns) and must outlive the returned Connection.
// Cancelling the wait abandons the attempt (with a CONNECTION_CLOSE); on_closed() is never
// called for an attempt whose handshake did not complete.
asio::awaitable<Result<std::unique_ptr<Connection>>> connect(asio::any_io_executor executor,
                                                             asio::ip::udp::endpoint remote,
                                                             ClientOptions options,
                                                             ConnectionHandler& handler);

}  // namespace torvane::transport::quic
