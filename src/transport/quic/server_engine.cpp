#include "transport/quic/server_engine.hpp"

#include <gnutls/crypto.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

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
    for (const auto& core : touched) core->packets_done();
    touched.clear();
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

  if (auto route = routes_.find(route_key(header.dcid, header.dcidlen)); route != routes_.end()) {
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
  if (!has_room_for_a_connection()) return drop_initial();
  auto created =
      ConnectionCore::create_server(executor_, socket_, from, initial, credentials_, settings_);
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
  entries_[key].core = core;
  ++handshaking_;
  add_route(key, {initial.dcid.data, initial.dcid.datalen});
  add_route(key, core->initial_connection_id());
  core->receive_packet(from, packet);
  touch(touched, core);
}

bool ServerEngine::has_room_for_a_connection() const {
  return handshaking_ < settings_.max_handshaking_connections &&
         entries_.size() < settings_.max_connections;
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
  if (entry.handshaking) {
    entry.handshaking = false;
    --handshaking_;
  }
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
  if (entry.handshaking) --handshaking_;  // timed out or failed before completing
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
