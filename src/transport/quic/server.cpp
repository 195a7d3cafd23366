/*
 * Forwards each call to a shared ServerEngine that holds all the state, so a count read here is
 * the engine's at that moment.
 */
#include "transport/quic/server.hpp"

#include "transport/quic/server_engine.hpp"

namespace torvane::transport::quic {

Result<std::unique_ptr<QuicServer>> QuicServer::create(asio::any_io_executor executor,
                                                       const ServerOptions& options,
                                                       HandlerFactory factory) {
  // Credentials are loaded before the socket is opened, and either failure comes back as the
  // error; on success the read loop is already spawned.
  auto engine = detail::ServerEngine::create(std::move(executor), options, std::move(factory));
  if (!engine) return engine.error();
  return std::make_unique<QuicServer>(std::move(engine.value()));
}

// The engine must not be null, since the destructor dereferences it unchecked.
QuicServer::QuicServer(std::shared_ptr<detail::ServerEngine> engine) : engine_(std::move(engine)) {}

// Releasing engine_ alone would not stop the server: the read loop's coroutine holds its own
// reference until shutdown() sets the stop flag and closes the socket.
QuicServer::~QuicServer() { engine_->shutdown(); }

asio::ip::udp::endpoint QuicServer::local_endpoint() const { return engine_->local_endpoint(); }

// A finished connection counts until its removal, posted to the executor, has run.
std::size_t QuicServer::connection_count() const { return engine_->connection_count(); }

std::size_t QuicServer::handshaking_count() const { return engine_->handshaking_count(); }

std::uint64_t QuicServer::dropped_initials() const { return engine_->dropped_initials(); }

std::uint64_t QuicServer::retries_sent() const { return engine_->retries_sent(); }

std::uint64_t QuicServer::invalid_retry_tokens() const { return engine_->invalid_retry_tokens(); }

std::uint64_t QuicServer::refused_over_source_bound() const {
  return engine_->refused_over_source_bound();
}

std::uint64_t QuicServer::stateless_resets_sent() const { return engine_->stateless_resets_sent(); }

std::uint64_t QuicServer::stateless_resets_withheld() const {
  return engine_->stateless_resets_withheld();
}

}  // namespace torvane::transport::quic
