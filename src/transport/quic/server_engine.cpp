#include "transport/quic/server_engine.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "transport/quic/client_address.hpp"
#include "transport/quic/stateless_reset.hpp"
#include "util/log.hpp"

namespace torvane::transport::quic::detail {

namespace {

// Receive calls per wake-up (each takes several datagrams) before connections write answers.
constexpr int kReceivesPerWakeup = 4;
// A flood drops Initials by the thousand: say so now and then, never per packet.
constexpr auto kDropLogInterval = std::chrono::seconds(1);
// Longer than packets stay in flight (a few round trips), short enough that the set stays small.
constexpr auto kRetiredGrace = std::chrono::seconds(10);
constexpr std::size_t kMaxRetiredRemembered = 16 * 1024;

// Every connection of one server issues tokens under one secret, the one the engine answers
// unknown connections with.
ConnectionSettings with_reset_secret(ConnectionSettings settings) {
  if (!settings.stateless_reset_secret) {
    settings.stateless_reset_secret = random_stateless_reset_secret();
  }
  return settings;
}

// The header form bit, the first byte's highest, is clear in a short header.
bool is_short_header(std::uint8_t first_byte) { return (first_byte & 0x80) == 0; }

std::string route_key(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

void touch(std::vector<std::shared_ptr<ConnectionCore>>& touched,
           const std::shared_ptr<ConnectionCore>& core) {
  for (const auto& seen : touched) {
    if (seen == core) return;
  }
  touched.push_back(core);
}

}  // namespace

Result<std::shared_ptr<ServerEngine>> ServerEngine::create(asio::any_io_executor executor,
                                                           const ServerOptions& options,
                                                           HandlerFactory factory) {
  auto credentials = tls::ServerCredentials::create(options.certificate);
  if (!credentials) return credentials.error();
  auto socket = UdpSocket::open_server(executor, options.bind);
  if (!socket) return socket.error();
  auto engine = std::make_shared<ServerEngine>(Key{}, executor, std::move(socket.value()),
                                               std::move(credentials.value()), options.settings,
                                               std::move(factory));
  asio::co_spawn(executor, engine->read_loop(engine), asio::detached);
  return engine;
}

ServerEngine::ServerEngine(Key, asio::any_io_executor executor, std::shared_ptr<UdpSocket> socket,
                           std::shared_ptr<const tls::ServerCredentials> credentials,
                           const ConnectionSettings& settings, HandlerFactory factory)
    : executor_(std::move(executor)),
      socket_(std::move(socket)),
      credentials_(std::move(credentials)),
      settings_(with_reset_secret(settings)),
      factory_(std::move(factory)),
      retry_secret_(random_retry_secret()),
      reset_budget_(static_cast<double>(settings.stateless_resets_per_second),
                    static_cast<double>(settings.stateless_resets_per_second)) {}

// The engine stays alive for as long as its loop reads (the parameter lives in the frame).
asio::awaitable<void> ServerEngine::read_loop(std::shared_ptr<ServerEngine> /*self*/) {
  Touched touched;
  auto& udp = socket_->socket();
  while (!stopped_) {
    std::error_code error;
    co_await udp.async_wait(asio::socket_base::wait_read,
                            asio::redirect_error(asio::use_awaitable, error));
    if (stopped_ || error == asio::error::operation_aborted ||
        error == asio::error::bad_descriptor) {
      break;
    }
    for (int round = 0; round < kReceivesPerWakeup && !stopped_; ++round) {
      error = socket_->receive_available();
      for (const ReceivedPacket& packet : socket_->received()) {
        if (stopped_) break;
        dispatch(packet.from, packet.bytes, touched);
      }
      // On a socket shared by many peers an error concerns one packet only.
      if (error) break;
    }
    // A server may serve the batch's datagrams from a turn of its own, which posts the sends
    // they cause (a datagram forwarded to another client): the batch's own ACKs are posted from
    // the turn after, behind those sends.
    if (touched.empty()) continue;
    asio::post(executor_, [cores = std::move(touched)] {
      for (const auto& core : cores) core->packets_done();
    });
    touched = {};
  }
}

void ServerEngine::dispatch(const asio::ip::udp::endpoint& from,
                            std::span<const std::uint8_t> packet, Touched& touched) {
  if (packet.empty()) return;  // ngtcp2 asserts on empty input
  ngtcp2_version_cid header{};
  const int rv =
      ngtcp2_pkt_decode_version_cid(&header, packet.data(), packet.size(), kConnectionIdLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    answer_unknown_version(header, from, packet.size());
    return;
  }
  if (rv != 0) return;  // not a QUIC packet

  const std::string_view key(reinterpret_cast<const char*>(header.dcid), header.dcidlen);
  if (auto route = routes_.find(key); route != routes_.end()) {
    const auto& core = entries_.at(route->second).core;
    core->receive_packet(from, packet);
    touch(touched, core);
    return;
  }
  // A short-header packet for a connection we do not know: most likely one of a previous run's,
  // whose client would otherwise wait for its idle time-out.
  if (is_short_header(packet[0])) {
    answer_unknown_connection(header, from, packet.size());
    return;
  }
  // Only a client's first Initial starts a connection; any other long-header packet unknown is
  // dropped.
  ngtcp2_pkt_hd initial{};
  if (ngtcp2_accept(&initial, packet.data(), packet.size()) != 0) return;
  accept(from, packet, initial, touched);
}

void ServerEngine::accept(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                          const ngtcp2_pkt_hd& initial, Touched& touched) {
  std::optional<ngtcp2_cid> original_dcid;
  if (carries_retry_token(initial)) {
    original_dcid =
        verify_retry_token(retry_secret_, initial, from, std::chrono::steady_clock::now());
    // Expired, from a previous run of the server, forged, or replayed from another address. A
    // client cannot take a second Retry, so it is told at once (INVALID_TOKEN) rather than left
    // to its handshake time-out; the answer is smaller than the Initial and holds no state.
    if (!original_dcid) {
      ++invalid_retry_tokens_;
      return refuse_invalid_token(initial, from);
    }
  }
  const std::string source = client_address_key(from.address());
  switch (admit(source, original_dcid.has_value())) {
    case Admission::kAccept:
      break;
    case Admission::kRetry:
      return send_retry(initial, from);
    case Admission::kRefuse:
      return refuse_initial(initial, from, source);
    case Admission::kDrop:
      return drop_initial();
  }
  auto created = ConnectionCore::create_server(executor_, socket_, from, initial, original_dcid,
                                               credentials_, settings_);
  if (!created) {
    log::get().debug("QUIC server: cannot accept a connection: {}", created.error().text);
    return;
  }
  std::shared_ptr<ConnectionCore> core = std::move(created.value());
  ConnectionCore* key = core.get();
  // The hooks may use `this`: they are cleared before a connection leaves this engine.
  core->set_hooks(CoreHooks{
      .handshake_completed = [this, key] { on_established(key); },
      .finished = [this, key](const Error&) { on_finished(key); },
      .connection_id_issued = [this, key](std::span<const std::uint8_t> id) { add_route(key, id); },
      .connection_id_retired = [this,
                                key](std::span<const std::uint8_t> id) { remove_route(key, id); }});
  Entry& entry = entries_[key];
  entry.core = core;
  entry.source = source;
  ++handshaking_;
  SourceCount& counted = sources_[source];
  ++counted.handshaking;
  ++counted.connections;
  add_route(key, {initial.dcid.data, initial.dcid.datalen});
  add_route(key, core->initial_connection_id());
  core->receive_packet(from, packet);
  touch(touched, core);
}

Admission ServerEngine::admit(const std::string& source, bool validated) const {
  AdmissionCounts counts{.handshaking = handshaking_, .connections = entries_.size()};
  if (const auto found = sources_.find(source); found != sources_.end()) {
    counts.source_handshaking = found->second.handshaking;
    counts.source_connections = found->second.connections;
  }
  return decide_admission(
      AdmissionLimits{.max_handshaking = settings_.max_handshaking_connections,
                      .max_connections = settings_.max_connections,
                      .retry_threshold = settings_.retry_threshold,
                      .max_handshakes_per_source = settings_.max_handshakes_per_source,
                      .max_connections_per_source = settings_.max_connections_per_source},
      counts, validated);
}

// Nothing is sent back: an answer would cost us a packet per spoofed Initial, and the client's
// retransmission gets another chance once a handshake completes or times out.
void ServerEngine::drop_initial() {
  ++dropped_initials_;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_drop_log_) return;
  next_drop_log_ = now + kDropLogInterval;
  log::get().debug(
      "QUIC server: dropping new clients' Initials ({} connections, {} in their handshake; at "
      "most {} and {}); {} dropped so far",
      entries_.size(), handshaking_, settings_.max_connections,
      settings_.max_handshaking_connections, dropped_initials_);
}

void ServerEngine::send_retry(const ngtcp2_pkt_hd& initial, const asio::ip::udp::endpoint& from) {
  const auto now = std::chrono::steady_clock::now();
  const auto retry = write_retry(retry_secret_, initial, from, now);
  if (retry.empty()) return;
  socket_->send(from, retry);
  ++retries_sent_;
  if (now < next_retry_log_) return;
  next_retry_log_ = now + kDropLogInterval;
  log::get().info(
      "QUIC server: asking new clients to validate their address (Retry) with {} handshakes "
      "under way; {} Retries sent so far",
      handshaking_, retries_sent_);
}

// The source has shown it reads what is sent to it, so a refusal reaches the client it is
// meant for, which then knows at once rather than after its handshake time-out.
void ServerEngine::refuse_initial(const ngtcp2_pkt_hd& initial, const asio::ip::udp::endpoint& from,
                                  const std::string& source) {
  ++refused_over_source_bound_;
  constexpr std::string_view kReason = "too many connections from this address";
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> out{};
  const ngtcp2_ssize written = ngtcp2_crypto_write_connection_close(
      out.data(), out.size(), initial.version, &initial.scid, &initial.dcid,
      NGTCP2_CONNECTION_REFUSED, reinterpret_cast<const std::uint8_t*>(kReason.data()),
      kReason.size());
  if (written > 0) socket_->send(from, {out.data(), static_cast<std::size_t>(written)});
  const auto now = std::chrono::steady_clock::now();
  if (now < next_refusal_log_) return;
  next_refusal_log_ = now + kDropLogInterval;
  log::get().warn(
      "QUIC server: refusing a connection from {}: it has {} already, at most {} per address; {} "
      "refused so far",
      source, sources_.contains(source) ? sources_.at(source).connections : 0,
      settings_.max_connections_per_source, refused_over_source_bound_);
}

void ServerEngine::refuse_invalid_token(const ngtcp2_pkt_hd& initial,
                                        const asio::ip::udp::endpoint& from) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> out{};
  const ngtcp2_ssize written =
      ngtcp2_crypto_write_connection_close(out.data(), out.size(), initial.version, &initial.scid,
                                           &initial.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (written > 0) socket_->send(from, {out.data(), static_cast<std::size_t>(written)});
  const auto now = std::chrono::steady_clock::now();
  if (now < next_token_log_) return;
  next_token_log_ = now + kDropLogInterval;
  log::get().debug("QUIC server: Initials with a Retry token that does not verify: {} so far",
                   invalid_retry_tokens_);
}

void ServerEngine::handshake_over(Entry& entry) {
  if (!entry.handshaking) return;
  entry.handshaking = false;
  --handshaking_;
  if (const auto found = sources_.find(entry.source); found != sources_.end()) {
    --found->second.handshaking;
  }
}

void ServerEngine::answer_unknown_version(const ngtcp2_version_cid& header,
                                          const asio::ip::udp::endpoint& from,
                                          std::size_t packet_size) {
  // Only datagrams of Initial size get an answer, so that we never amplify.
  if (packet_size < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
  std::array<std::uint8_t, 256> out{};
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused_random = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused_random, 1);
  const ngtcp2_ssize written = ngtcp2_pkt_write_version_negotiation(
      out.data(), out.size(), unused_random, header.scid, header.scidlen, header.dcid,
      header.dcidlen, versions, 1);
  if (written > 0) socket_->send(from, {out.data(), static_cast<std::size_t>(written)});
}

void ServerEngine::answer_unknown_connection(const ngtcp2_version_cid& header,
                                             const asio::ip::udp::endpoint& from,
                                             std::size_t packet_size) {
  if (stateless_reset_size(packet_size, header.dcidlen) == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (retired_lately(route_key(header.dcid, header.dcidlen), now)) return;
  if (!reset_budget_.take(now)) {
    ++resets_withheld_;
  } else {
    const auto token =
        stateless_reset_token(*settings_.stateless_reset_secret, {header.dcid, header.dcidlen});
    const auto reset = write_stateless_reset(token, packet_size, header.dcidlen);
    if (reset.empty()) return;
    socket_->send(from, reset);
    ++resets_sent_;
  }
  if (now < next_reset_log_) return;
  next_reset_log_ = now + kDropLogInterval;
  log::get().debug(
      "QUIC server: packets for unknown connections answered with stateless resets: {} sent, {} "
      "withheld over the limit of {} a second",
      resets_sent_, resets_withheld_, settings_.stateless_resets_per_second);
}

void ServerEngine::on_established(ConnectionCore* core) {
  const auto it = entries_.find(core);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  handshake_over(entry);
  entry.connection = std::make_unique<Connection>(entry.core);
  entry.handler = factory_ ? factory_(*entry.connection) : nullptr;
  if (!entry.handler) {
    entry.connection->close(0);
    return;
  }
  // The core tells the handler about the handshake right after this returns.
  core->set_handler(entry.handler.get(), entry.connection.get());
}

void ServerEngine::on_finished(ConnectionCore* core) {
  // The handler may still be on the stack (it called close(), say): remove it afterwards.
  asio::post(executor_, [weak = weak_from_this(), core] {
    if (auto self = weak.lock()) self->remove(core);
  });
}

void ServerEngine::remove(ConnectionCore* core) {
  const auto it = entries_.find(core);
  if (it == entries_.end()) return;
  Entry entry = std::move(it->second);
  entries_.erase(it);
  handshake_over(entry);  // timed out or failed before completing
  if (const auto found = sources_.find(entry.source); found != sources_.end()) {
    if (--found->second.connections == 0) sources_.erase(found);
  }
  for (const auto& route : entry.routes) {
    if (auto found = routes_.find(route); found != routes_.end() && found->second == core) {
      routes_.erase(found);
    }
  }
  entry.core->set_hooks({});
  entry.connection.reset();
  entry.handler.reset();
}

void ServerEngine::add_route(ConnectionCore* core, std::span<const std::uint8_t> connection_id) {
  std::string key = route_key(connection_id.data(), connection_id.size());
  routes_[key] = core;
  entries_[core].routes.push_back(std::move(key));
}

// A peer that keeps migrating or rotating IDs retires them all along: the connection's own list
// must shrink with the table, or it grows for as long as the connection lives.
void ServerEngine::remove_route(ConnectionCore* core, std::span<const std::uint8_t> connection_id) {
  const std::string key = route_key(connection_id.data(), connection_id.size());
  if (auto found = routes_.find(key); found != routes_.end() && found->second == core) {
    routes_.erase(found);
  }
  if (auto it = entries_.find(core); it != entries_.end()) std::erase(it->second.routes, key);
  if (retired_.size() >= kMaxRetiredRemembered) forget_oldest_retired();
  ++retired_count_[key];
  retired_.emplace_back(std::chrono::steady_clock::now(), key);
}

void ServerEngine::forget_oldest_retired() {
  const auto counted = retired_count_.find(retired_.front().second);
  if (--counted->second == 0) retired_count_.erase(counted);
  retired_.pop_front();
}

bool ServerEngine::retired_lately(const std::string& key,
                                  std::chrono::steady_clock::time_point now) {
  while (!retired_.empty() && now - retired_.front().first >= kRetiredGrace) {
    forget_oldest_retired();
  }
  return retired_count_.contains(key);
}

void ServerEngine::shutdown() {
  stopped_ = true;
  auto entries = std::move(entries_);
  entries_.clear();
  routes_.clear();
  sources_.clear();
  handshaking_ = 0;
  for (auto& [key, entry] : entries) {
    entry.core->set_hooks({});
    entry.core->set_handler(nullptr, nullptr);
    entry.connection.reset();  // sends CONNECTION_CLOSE while the socket is open
    entry.core->detach();      // the same for connections still in their handshake
    entry.handler.reset();
  }
  socket_->close();
}

}  // namespace torvane::transport::quic::detail
