/*
 * Serves WebTransport sessions by joining a QUIC server to a shared context that maps session ids
 * to the connections carrying them. start() checks the path, builds the server and makes it
 * listen; from then on a ServerConnection is created for each QUIC connection, working on that
 * same context. Calls that name a session look its id up there and pass to its connection, while
 * stats() and go_away() walk the set of connections.
 */
#include "transport/webtransport_server.hpp"

#include <vector>

#include "transport/quic/server.hpp"
#include "transport/server_connection.hpp"

namespace torvane::transport {

namespace {

class NetworkWebTransportServer final : public WebTransportServer {
 public:
  NetworkWebTransportServer(asio::any_io_executor executor, std::string path,
                            ServerSessionHandler& handler)
      : context_(std::move(executor), std::move(path), handler) {}

  // The QUIC server goes first: it destroys every connection without calling a handler.
  ~NetworkWebTransportServer() override { quic_.reset(); }

  // Must succeed before other calls are made: local_endpoint() and stats() dereference quic_,
  // which stays null when this returns an error.
  Result<void> listen(const ServerConfig& config) {
    // The limits go into the context before the QUIC server exists, so the first connection
    // already finds them set.
    context_.close_grace = config.close_grace;
    context_.max_sessions_per_connection = config.max_sessions_per_connection;
    quic::ServerOptions options{config.listen, config.certificate, config.settings};
    // The factory captures `this`, so the object must stay at one address while quic_ lives;
    // start() keeps it on the heap.
    auto server = quic::QuicServer::create(
        context_.executor, options,
        [this](quic::Connection& connection) -> std::unique_ptr<quic::ConnectionHandler> {
          return std::make_unique<ServerConnection>(context_, connection);
        });
    if (!server) return server.error();
    quic_ = std::move(server.value());
    return {};
  }

  asio::ip::udp::endpoint local_endpoint() const override { return quic_->local_endpoint(); }

  Result<void> send_datagram(SessionId id, std::span<const std::uint8_t> payload) override {
    const auto it = context_.sessions.find(id);
    if (it == context_.sessions.end()) return Error{"no such session"};
    // The id is passed along because one connection can carry several sessions.
    return it->second->send_datagram(id, payload);
  }

  Result<void> send_shared_datagram(SessionId id, std::span<const std::uint8_t> head,
                                    std::shared_ptr<const void> owner,
                                    std::span<const std::uint8_t> body) override {
    const auto it = context_.sessions.find(id);
    if (it == context_.sessions.end()) return Error{"no such session"};
    return it->second->send_shared_datagram(id, head, std::move(owner), body);
  }

  std::size_t datagram_room(SessionId id) const override {
    const auto it = context_.sessions.find(id);
    // No id is handed on here: the figure belongs to the whole connection, so two of its sessions
    // must not each count on all of it.
    return it == context_.sessions.end() ? 0 : it->second->datagram_room();
  }

  void hold_receiving(SessionId id, bool held) override {
    if (const auto it = context_.sessions.find(id); it != context_.sessions.end()) {
      it->second->hold_receiving(id, held);
    }
  }

  void close_session(SessionId id, std::uint32_t code, std::string_view reason) override {
    const auto it = context_.sessions.find(id);
    // An unknown id is ignored, so closing twice does no harm. The iterator is not used after the
    // call, which may end the session and change the map.
    if (it != context_.sessions.end()) it->second->close_session(id, code, reason);
  }

  ServerStats stats() const override {
    // Works on a copy, so adding the live connections leaves the closed totals untouched. With 5
    // drops from closed connections and 2 and 1 from live ones, 8 are reported, however often this
    // is called.
    quic::DatagramStats datagrams = context_.closed_datagram_stats;
    datagrams.queued = 0;  // a closed connection holds none
    for (const ServerConnection* connection : context_.connections) {
      connection->add_datagram_stats(datagrams);
    }
    return ServerStats{.connections = quic_->connection_count(),
                       .handshakes = quic_->handshaking_count(),
                       .initials_dropped = quic_->dropped_initials(),
                       .stateless_resets_sent = quic_->stateless_resets_sent(),
                       .stateless_resets_withheld = quic_->stateless_resets_withheld(),
                       .requests_refused = context_.requests_refused,
                       .datagrams_queued = datagrams.queued,
                       .datagrams_dropped = datagrams.dropped,
                       .datagrams_expired = datagrams.expired,
                       .held_packets_dropped = datagrams.held_packets_dropped,
                       .retries_sent = quic_->retries_sent(),
                       .invalid_retry_tokens = quic_->invalid_retry_tokens(),
                       .refused_over_address_bound = quic_->refused_over_source_bound()};
  }

  void go_away() override {
    // Set before the walk, so whatever reads the context during it already sees the server as
    // leaving.
    context_.going_away = true;
    // A GOAWAY may not change the set while it is walked, but be safe against handlers.
    const std::vector<ServerConnection*> connections(context_.connections.begin(),
                                                     context_.connections.end());
    for (ServerConnection* connection : connections) {
      // Looks the pointer up by value before using it, since an earlier go_away() may have led to
      // this connection's removal.
      if (context_.connections.contains(connection)) connection->go_away();
    }
  }

 private:
  ServerContext context_;
  std::unique_ptr<quic::QuicServer> quic_;
};

}  // namespace

Result<std::unique_ptr<WebTransportServer>> WebTransportServer::start(
    asio::any_io_executor executor, ServerConfig config, ServerSessionHandler& handler) {
  // empty() is tested first because front() on an empty string is undefined. "live" is refused,
  // "/live" passes.
  if (config.path.empty() || config.path.front() != '/') {
    return Error{"WebTransport path must start with '/': " + config.path};
  }
  // The path is copied, not moved, because listen() still needs the whole config.
  auto server =
      std::make_unique<NetworkWebTransportServer>(std::move(executor), config.path, handler);
  if (auto listening = server->listen(config); !listening) return listening.error();
  return std::unique_ptr<WebTransportServer>(std::move(server));
}

// Fallback for servers that cannot share a buffer: a 4-byte head and a 1000-byte body become one
// 1004-byte copy. The owner can be ignored as the body is read before returning; send_datagram()
// must not keep the span, which dies with this vector.
Result<void> WebTransportServer::send_shared_datagram(SessionId id,
                                                      std::span<const std::uint8_t> head,
                                                      std::shared_ptr<const void> /*owner*/,
                                                      std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> payload(head.begin(), head.end());
  payload.insert(payload.end(), body.begin(), body.end());
  return send_datagram(id, payload);
}

}  // namespace torvane::transport
