#include "relay/relay_server.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace torvane::relay {
namespace {

std::string format_mac(const MacAddress& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
}

std::string format_peer(const asio::ip::udp::endpoint& peer) {
  const auto address = peer.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), peer.port())
                         : fmt::format("{}:{}", address.to_string(), peer.port());
}

RelayConfig with_assignment_log(RelayConfig config, spdlog::logger& logger) {
  config.on_assigned = [&logger](SessionId id, const MacAddress& mac, const Ipv4Address& ip) {
    logger.info("session {}: assigned {} -> {}", id, format_mac(mac), format_ipv4(ip));
  };
  return config;
}

}  // namespace

RelayServer::RelayServer(RelayConfig config, spdlog::logger& logger, Now now)
    : logger_(logger),
      now_(std::move(now)),
      session_timeout_(config.session_timeout),
      relay_(with_assignment_log(std::move(config), logger)) {}

void RelayServer::on_session_open(transport::SessionId id, const asio::ip::udp::endpoint& peer) {
  peers_[id] = peer;
  logger_.info("session {} opened from {}", id, format_peer(peer));
  relay_.on_session_open(
      id, [this, id](std::span<const std::uint8_t> datagram) { send(id, datagram); }, now_());
}

void RelayServer::on_session_datagram(transport::SessionId id,
                                      std::span<const std::uint8_t> payload) {
  relay_.on_datagram(id, payload, now_());
}

void RelayServer::on_session_closed(transport::SessionId id, const Error& reason) {
  const auto found = peers_.find(id);
  const std::string peer = found == peers_.end() ? "?" : format_peer(found->second);
  if (found != peers_.end()) peers_.erase(found);
  logger_.info("session {} from {} closed: {}", id, peer,
               reason.text.empty() ? "no reason given" : reason.text);
  relay_.on_session_closed(id);
}

void RelayServer::restore_leases(const std::vector<Lease>& leases) {
  for (const Lease& lease : leases) {
    if (!relay_.restore_lease(lease.mac, lease.address)) {
      logger_.warn("lease {} -> {} not restored: outside subnet {}, or a MAC or address twice",
                   format_mac(lease.mac), format_ipv4(lease.address), relay_.subnet().to_string());
    }
  }
}

void RelayServer::tick() {
  for (const SessionId id : relay_.tick(now_())) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(session_timeout_);
    logger_.warn("session {} timed out: no datagram for {} s", id, seconds.count());
    if (server_) server_->close_session(id, kCloseTimedOut, "no datagram received in time");
  }
  if (leases_) leases_->save_if_due(relay_.address_pool(), WallClock::now());
}

void RelayServer::shut_down() {
  if (!server_) return;
  server_->go_away();
  std::vector<transport::SessionId> open;
  for (const auto& [id, peer] : peers_) open.push_back(id);
  // close_session may report the close at once, which edits peers_: walk a copy.
  for (const auto id : open) server_->close_session(id, kCloseShuttingDown, "relay shutting down");
}

void RelayServer::send(transport::SessionId id, std::span<const std::uint8_t> datagram) {
  if (!server_) return;
  if (auto sent = server_->send_datagram(id, datagram); !sent) {
    logger_.debug("session {}: datagram of {} bytes not sent: {}", id, datagram.size(),
                  sent.error().text);
  }
}

}  // namespace torvane::relay
