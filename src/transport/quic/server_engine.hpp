#pragma once

// The machinery behind QuicServer: the read loop on the shared socket, the routing table from
// connection IDs to connections, and each connection's Connection and handler.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transport/quic/address_validation.hpp"
#include "transport/quic/admission.hpp"
#include "transport/quic/connection_core.hpp"
#include "transport/quic/server.hpp"
#include "transport/quic/udp_socket.hpp"
#include "transport/tls/server_session.hpp"
#include "util/token_bucket.hpp"

namespace torvane::transport::quic::detail {

class ServerEngine : public std::enable_shared_from_this<ServerEngine> {
 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  static Result<std::shared_ptr<ServerEngine>> create(asio::any_io_executor executor,
                                                      const ServerOptions& options,
                                                      HandlerFactory factory);
  ServerEngine(Key, asio::any_io_executor executor, std::shared_ptr<UdpSocket> socket,
               std::shared_ptr<const tls::ServerCredentials> credentials,
               const ConnectionSettings& settings, HandlerFactory factory);

  // Closes every connection without calling handlers, then the socket.
  void shutdown();

  asio::ip::udp::endpoint local_endpoint() const { return socket_->local_endpoint(); }
  std::size_t connection_count() const { return entries_.size(); }
  std::size_t handshaking_count() const { return handshaking_; }
  std::uint64_t dropped_initials() const { return dropped_initials_; }
  std::uint64_t retries_sent() const { return retries_sent_; }
  std::uint64_t invalid_retry_tokens() const { return invalid_retry_tokens_; }
  std::uint64_t refused_over_source_bound() const { return refused_over_source_bound_; }
  std::uint64_t stateless_resets_sent() const { return resets_sent_; }
  std::uint64_t stateless_resets_withheld() const { return resets_withheld_; }

 private:
  struct Entry {
    std::shared_ptr<ConnectionCore> core;
    std::unique_ptr<Connection> connection;
    std::unique_ptr<ConnectionHandler> handler;
    std::vector<std::string> routes;
    std::string source;  // the peer's client_address_key
    bool handshaking = true;
  };
  struct SourceCount {
    std::size_t handshaking = 0;
    std::size_t connections = 0;
  };
  using Touched = std::vector<std::shared_ptr<ConnectionCore>>;

  asio::awaitable<void> read_loop(std::shared_ptr<ServerEngine> self);
  void dispatch(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                Touched& touched);
  void accept(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
              const ngtcp2_pkt_hd& initial, Touched& touched);
  Admission admit(const std::string& source, bool validated) const;
  void drop_initial();
  void send_retry(const ngtcp2_pkt_hd& initial, const asio::ip::udp::endpoint& from);
  void refuse_initial(const ngtcp2_pkt_hd& initial, const asio::ip::udp::endpoint& from,
                      const std::string& source);
  void refuse_invalid_token(const ngtcp2_pkt_hd& initial, const asio::ip::udp::endpoint& from);
  void handshake_over(Entry& entry);
  void answer_unknown_version(const ngtcp2_version_cid& header, const asio::ip::udp::endpoint& from,
                              std::size_t packet_size);
  void answer_unknown_connection(const ngtcp2_version_cid& header,
                                 const asio::ip::udp::endpoint& from, std::size_t packet_size);
  void on_established(ConnectionCore* core);
  void on_finished(ConnectionCore* core);
  void remove(ConnectionCore* core);
  void add_route(ConnectionCore* core, std::span<const std::uint8_t> connection_id);
  void remove_route(ConnectionCore* core, std::span<const std::uint8_t> connection_id);
  bool retired_lately(const std::string& key, std::chrono::steady_clock::time_point now);
  void forget_oldest_retired();

  asio::any_io_executor executor_;
  std::shared_ptr<UdpSocket> socket_;
  std::shared_ptr<const tls::ServerCredentials> credentials_;
  ConnectionSettings settings_;
  HandlerFactory factory_;
  // Looked up by a view of the packet's bytes: a connection ID is longer than a string keeps
  // without allocating, and every packet is routed.
  struct RouteHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  std::unordered_map<std::string, ConnectionCore*, RouteHash, std::equal_to<>> routes_;
  std::unordered_map<ConnectionCore*, Entry> entries_;
  std::size_t handshaking_ = 0;  // entries whose handshake has not completed
  std::unordered_map<std::string, SourceCount> sources_;  // only addresses with an entry
  std::uint64_t dropped_initials_ = 0;
  std::chrono::steady_clock::time_point next_drop_log_{};
  RetrySecret retry_secret_;
  std::uint64_t retries_sent_ = 0;
  std::uint64_t invalid_retry_tokens_ = 0;  // expired, forged, or from another address
  std::chrono::steady_clock::time_point next_token_log_{};
  std::chrono::steady_clock::time_point next_retry_log_{};
  std::uint64_t refused_over_source_bound_ = 0;
  std::chrono::steady_clock::time_point next_refusal_log_{};
  TokenBucket reset_budget_;
  std::uint64_t resets_sent_ = 0;
  std::uint64_t resets_withheld_ = 0;  // over the rate limit
  std::chrono::steady_clock::time_point next_reset_log_{};
  // Connection IDs a live connection's peer retired lately, oldest first, with when: packets
  // sent to them before the retirement may still arrive, and a reset for one would end the
  // connection, which ngtcp2 checks retired IDs' tokens for.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> retired_;
  std::unordered_map<std::string, std::size_t> retired_count_;
  bool stopped_ = false;
};

}  // namespace torvane::transport::quic::detail
