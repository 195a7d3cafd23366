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

long long whole_seconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

long long milliseconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// The limiter's causes: each refusal, then each kind of close.
constexpr std::size_t kCauseNotRegistered = 100;
constexpr std::size_t kCauseTakenOver = 101;

std::string left_out_note(std::uint64_t left_out) {
  return left_out == 0 ? std::string{}
                       : fmt::format(" ({} more since the last such line)", left_out);
}

}  // namespace

RelayServer::RelayServer(RelayConfig config, spdlog::logger& logger, Now now)
    : logger_(logger),
      now_(std::move(now)),
      session_timeout_(config.session_timeout),
      register_grace_(config.register_grace),
      max_learned_macs_(config.max_learned_macs),
      relay_([&] {
        config.on_assigned = [&logger](SessionId id, const MacAddress& mac, const Ipv4Address& ip) {
          logger.info("session {}: assigned {} -> {}", id, format_mac(mac), format_ipv4(ip));
        };
        config.on_refused = [this](const RefusalReport& report) { log_refusal(report); };
        return std::move(config);
      }()) {}

void RelayServer::log_refusal(const RefusalReport& report) {
  const auto left_out = limiter_.admit(static_cast<std::size_t>(report.cause), now_());
  if (!left_out) return;
  const std::string note = left_out_note(*left_out);
  const std::string mac = format_mac(report.mac);
  switch (report.cause) {
    case Refusal::RegisterNotUnicast:
      logger_.warn("session {}: Register for {} refused: not a unicast MAC{}", report.session, mac,
                   note);
      return;
    case Refusal::RegisterMacHeld:
      logger_.warn(
          "session {}: Register for {} refused: held by session {}, heard from {} ms ago{}{}",
          report.session, mac, report.holder, milliseconds(report.holder_silent),
          report.same_source ? "" : ", from another address", note);
      return;
    case Refusal::FrameUnregistered:
      logger_.warn("session {}: frame dropped: not registered{}", report.session, note);
      return;
    case Refusal::SourceNotUnicast:
      logger_.warn("session {}: frame dropped: source {} is not a unicast MAC{}", report.session,
                   mac, note);
      return;
    case Refusal::SourceHeldElsewhere:
      logger_.warn("session {}: frame dropped: source {} belongs to session {}{}", report.session,
                   mac, report.holder, note);
      return;
    case Refusal::SourceOverLimit:
      logger_.warn(
          "session {}: frame dropped: source {} is not its own and it may learn {} MAC(s){}",
          report.session, mac, max_learned_macs_, note);
      return;
    case Refusal::DhcpForeignClient:
      logger_.warn("session {}: DHCP request dropped: {} is not its registered MAC{}",
                   report.session, mac, note);
      return;
    case Refusal::DhcpMalformed:
      logger_.warn("session {}: DHCP request dropped: malformed, {}{}", report.session,
                   report.detail, note);
      return;
    case Refusal::DhcpOversize:
      logger_.warn("session {}: DHCP request dropped: {}{}", report.session, report.detail, note);
      return;
    case Refusal::DhcpUnsupported:
      logger_.warn("session {}: DHCP message not answered: {}{}", report.session, report.detail,
                   note);
      return;
  }
}

void RelayServer::on_session_open(transport::SessionId id, const asio::ip::udp::endpoint& peer) {
  peers_[id] = peer;
  logger_.info("session {} opened from {}", id, format_peer(peer));
  relay_.on_session_open(
      id, [this, id](std::span<const std::uint8_t> datagram) { send(id, datagram); }, now_(),
      peer.address().to_string());
}

void RelayServer::on_session_datagram(transport::SessionId id,
                                      std::span<const std::uint8_t> payload) {
  relay_.on_datagram(id, payload, now_());
  close(relay_.take_closes());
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
  close(relay_.tick(now_()));
  if (leases_) leases_->save_if_due(relay_.address_pool(), WallClock::now());
}

void RelayServer::close(const std::vector<SessionClose>& closes) {
  for (const SessionClose& due : closes) {
    switch (due.cause) {
      case CloseCause::Silent:
        logger_.warn("session {} timed out: no datagram for {} s", due.session,
                     whole_seconds(session_timeout_));
        if (server_)
          server_->close_session(due.session, kCloseTimedOut, "no datagram received in time");
        break;
      case CloseCause::NotRegistered:
        if (const auto left_out = limiter_.admit(kCauseNotRegistered, now_())) {
          logger_.warn("session {} closed: not registered within {} s{}", due.session,
                       whole_seconds(register_grace_), left_out_note(*left_out));
        }
        if (server_)
          server_->close_session(due.session, kCloseNotRegistered, "not registered in time");
        break;
      case CloseCause::TakenOver:
        if (const auto left_out = limiter_.admit(kCauseTakenOver, now_())) {
          logger_.warn("session {} closed: {} taken over by session {} after {} ms of silence{}",
                       due.session, format_mac(due.mac), due.successor,
                       milliseconds(due.silent_for), left_out_note(*left_out));
        }
        if (server_) {
          server_->close_session(due.session, kCloseTakenOver, "MAC registered by a newer session");
        }
        break;
    }
  }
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
