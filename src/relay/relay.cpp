#include "relay/relay.hpp"

#include <utility>

#include "protocol/chunking.hpp"
#include "protocol/envelope.hpp"
#include "relay/control_messages.hpp"
#include "relay/gateway_config.hpp"
#include "relay/outgoing_frame.hpp"
#include "util/token_bucket.hpp"

namespace torvane::relay {

using protocol::MessageType;

namespace {

Refusal refusal_for(DhcpDrop drop) {
  switch (drop) {
    case DhcpDrop::ForeignClient:
      return Refusal::DhcpForeignClient;
    case DhcpDrop::Malformed:
      return Refusal::DhcpMalformed;
    case DhcpDrop::Oversize:
      return Refusal::DhcpOversize;
    case DhcpDrop::Unsupported:
      break;
  }
  return Refusal::DhcpUnsupported;
}

}  // namespace

struct Relay::Session {
  Session(DatagramSink sink, Clock::time_point now, std::string source,
          const protocol::ReassemblyLimits& limits, double flood_rate)
      : sink(std::move(sink)),
        source(std::move(source)),
        opened(now),
        last_heard(now),
        reassembly(limits) {
    if (flood_rate > 0) floods.emplace(flood_rate, flood_rate);
  }

  DatagramSink sink;
  ForwardSink forward;  // for forwarded frames; `sink` when empty
  std::string source;
  Clock::time_point opened;
  Clock::time_point last_heard;
  std::optional<MacAddress> mac;       // registered
  std::optional<MacAddress> claiming;  // asked of the cluster, not answered yet
  std::optional<Ipv4Address> address;
  protocol::ReassemblyTable reassembly;
  std::optional<TokenBucket> floods;  // storm control; empty when it is off
  std::uint16_t next_frame_id = 0;    // for the chunked frames the relay sends this session
};

Relay::Relay(RelayConfig config)
    : config_(std::move(config)),
      pool_(config_.subnet,
            config_.gateway_macs.empty()
                ? std::nullopt
                : std::optional(from_octets(gateway_addressing(config_.subnet).nameserver))),
      mac_table_(config_.max_learned_macs),
      budget_(config_.reassembly_budget) {
  if (config_.dhcp.enabled) {
    dhcp_.emplace(config_.subnet, config_.dhcp);
    if (config_.gateway_macs.empty()) arp_.emplace(dhcp_->server_identifier(), kRelayPortMac);
  }
  if (!config_.gateway_macs.empty()) {
    const GatewayAddressing addressing = gateway_addressing(config_.subnet);
    for (const Ipv4Address& address : {addressing.host, addressing.nameserver})
      gateway_arp_.emplace_back(address, gateway_mac(address));
    if (config_.dns_upstream) {
      dns_.emplace(addressing.nameserver, gateway_mac(addressing.nameserver), config_.dns_limits,
                   config_.dns_id_seed);
    }
  }
}

Relay::~Relay() = default;

Relay::Session* Relay::find(SessionId session) {
  const auto found = sessions_.find(session);
  return found == sessions_.end() ? nullptr : found->second.get();
}

const Relay::Session* Relay::find(SessionId session) const {
  const auto found = sessions_.find(session);
  return found == sessions_.end() ? nullptr : found->second.get();
}

void Relay::on_session_open(SessionId session, DatagramSink sink, Clock::time_point now,
                            std::string source, ForwardSink forward) {
  forget(session);
  auto opened = std::make_unique<Session>(std::move(sink), now, std::move(source),
                                          config_.reassembly, config_.flood_rate);
  opened->forward = std::move(forward);
  sessions_.emplace(session, std::move(opened));
  ++counters_.sessions_opened;
}

void Relay::on_session_closed(SessionId session) {
  if (!find(session)) return;
  forget(session);
  ++counters_.sessions_closed;
}

std::vector<SessionClose> Relay::tick(Clock::time_point now) {
  std::vector<SessionClose> due = take_closes();
  for (const auto& [id, session] : sessions_) {
    // A session that stopped sending chunks would otherwise keep its stale partial frames.
    const auto before = session->reassembly.drops();
    if (session->reassembly.expire(now) > 0) account_reassembly(id, *session, before);
    if (now - session->last_heard >= config_.session_timeout) {
      due.push_back({.session = id, .cause = CloseCause::Silent});
      ++counters_.sessions_timed_out;
    } else if (!session->mac && now - session->opened >= config_.register_grace) {
      due.push_back({.session = id, .cause = CloseCause::NotRegistered});
      ++counters_.sessions_unregistered;
    }
  }
  for (const SessionClose& close : due) forget(close.session);
  if (dns_) counters_.gateway_dns_timeouts += dns_->expire(now);
  return due;
}

std::vector<SessionClose> Relay::take_closes() { return std::exchange(closes_, {}); }

void Relay::forget(SessionId session) {
  const auto found = sessions_.find(session);
  if (found == sessions_.end()) return;
  if (const auto& mac = found->second->mac) {
    registered_by_.erase(*mac);
    release_mac(*mac);
  }
  if (const auto& claiming = found->second->claiming) {
    if (const auto claim = claims_.find(*claiming);
        claim != claims_.end() && claim->second == session)
      claims_.erase(claim);
  }
  mac_table_.forget_session(session);
  budget_.forget(session);
  if (dns_) dns_->forget_session(session);
  sessions_.erase(found);
}

void Relay::release_mac(const MacAddress& mac) {
  if (cluster_) {
    // A session here is asking the LAN for the MAC (the same client come back): its claim
    // rewrites the lease, which a release queued behind it would undo.
    if (!claims_.contains(mac)) cluster_->released(mac);
  } else {
    pool_.release(mac);
  }
}

std::optional<MacAddress> Relay::mac_of(SessionId session) const {
  const Session* found = find(session);
  return found ? found->mac : std::nullopt;
}

std::optional<Ipv4Address> Relay::address_of(SessionId session) const {
  const Session* found = find(session);
  return found ? found->address : std::nullopt;
}

void Relay::send(Session& session, std::span<const std::uint8_t> datagram) {
  session.sink(datagram);
  ++counters_.datagrams_out;
  counters_.bytes_out += datagram.size();
}

void Relay::on_datagram(SessionId id, std::span<const std::uint8_t> datagram,
                        Clock::time_point now) {
  Session* session = find(id);
  if (!session) {
    ++counters_.drops.unknown_session;
    return;
  }
  ++counters_.datagrams_in;
  counters_.bytes_in += datagram.size();
  session->last_heard = now;
  if (datagram.empty()) {
    ++counters_.drops.empty_datagram;
    return;
  }
  switch (static_cast<MessageType>(datagram[0])) {
    case MessageType::Control:
      handle_control(id, *session, datagram.subspan(1), now);
      return;
    case MessageType::Frame:
      if (config_.echo) break;
      if (!session->mac) return refuse({.session = id, .cause = Refusal::FrameUnregistered});
      ++counters_.frames_in;
      switch_frame(id, datagram.subspan(1), now);
      return;
    case MessageType::Chunk:
      if (config_.echo) break;
      // Before reassembly: a session that has not registered holds no partial frames.
      if (!session->mac) return refuse({.session = id, .cause = Refusal::FrameUnregistered});
      handle_chunk(id, *session, datagram, now);
      return;
    default:
      ++counters_.drops.unknown_type;
      return;
  }
  // Echo mode: the datagram goes back as it came, whatever it holds.
  send(*session, datagram);
  ++counters_.echoed;
}

void Relay::handle_control(SessionId id, Session& session, std::span<const std::uint8_t> text,
                           Clock::time_point now) {
  const auto request = parse_control_request(text);
  if (!request) {
    ++counters_.drops.bad_control;
    return;
  }
  if (const auto* registration = std::get_if<RegisterRequest>(&*request)) {
    handle_register(id, session, registration->mac, now);
  } else {
    ++counters_.heartbeats;  // the liveness update already happened
  }
}

void Relay::handle_register(SessionId id, Session& session, const MacAddress& mac,
                            Clock::time_point now) {
  if (!is_station_address(mac)) {
    // Registered, a group MAC would draw every flood's replies and all-zero is nobody's.
    return refuse({.session = id, .cause = Refusal::RegisterNotUnicast, .mac = mac});
  }
  // A session holding the relay port's MAC would receive what guests send to the relay.
  if (is_relay_mac(mac))
    return refuse({.session = id, .cause = Refusal::RelayMac, .mac = mac, .detail = "Register"});
  std::optional<SessionId> holder;
  if (const auto held = registered_by_.find(mac);
      held != registered_by_.end() && held->second != id) {
    const Session& holding = *find(held->second);
    const Clock::duration silent = now - holding.last_heard;
    // A client that lost its connection comes back from its own address, usually, and finds
    // its old session silent. Anyone else waits for the old session to end.
    const bool same_source = !session.source.empty() && session.source == holding.source;
    if (!same_source || silent < config_.takeover_after) {
      return refuse({.session = id,
                     .cause = Refusal::RegisterMacHeld,
                     .mac = mac,
                     .holder = held->second,
                     .holder_silent = silent,
                     .same_source = same_source});
    }
    holder = held->second;
  }
  if (cluster_) {
    // The LAN's lease table decides, later; a repeated Register while it does waits too.
    if (session.mac == mac && session.address) {
      send(session, make_assigned(*session.address));
      ++counters_.registrations;
      return;
    }
    if (session.claiming == mac) return;
    if (const auto claim = claims_.find(mac); claim != claims_.end() && claim->second != id) {
      return refuse({.session = id,
                     .cause = Refusal::RegisterMacHeld,
                     .mac = mac,
                     .holder = claim->second,
                     .same_source = session.source == find(claim->second)->source});
    }
    if (session.claiming) claims_.erase(*session.claiming);
    session.claiming = mac;
    claims_[mac] = id;
    cluster_->claim(id, mac, session.source);
    return;
  }
  // Assigning first means a session that registers a second MAC while the pool is full keeps
  // its first one. A MAC taken over is in use, so it always gets its address here.
  const auto address = pool_.assign(mac);
  if (!address) {
    // No address to offer: stay silent, the client keeps registering on its schedule.
    ++counters_.drops.pool_exhausted;
    return;
  }
  complete_registration(id, session, mac, *address, holder, now);
}

void Relay::complete_registration(SessionId id, Session& session, const MacAddress& mac,
                                  const Ipv4Address& address, std::optional<SessionId> holder,
                                  Clock::time_point now) {
  if (holder) take_over(*holder, id, mac, now);
  if (session.mac && *session.mac != mac) {
    registered_by_.erase(*session.mac);
    release_mac(*session.mac);
    // Registered MACs are bound past the learning limit: one given up must go, or a session
    // could grow the switch table by one MAC per Register.
    mac_table_.forget(*session.mac, id);
  }
  session.mac = mac;
  session.address = address;
  registered_by_[mac] = id;
  mac_table_.bind(mac, id);
  if (cluster_) cluster_->registered(mac);

  send(session, make_assigned(address));
  ++counters_.registrations;
  if (config_.on_assigned) config_.on_assigned(id, mac, address);
}

void Relay::on_claim_result(SessionId id, const MacAddress& mac, const ClaimResult& result,
                            Clock::time_point now) {
  if (const auto claim = claims_.find(mac); claim != claims_.end() && claim->second == id)
    claims_.erase(claim);
  Session* session = find(id);
  if (!session || session->claiming != mac) {
    // Nobody here wants it any more: the lease goes back, its address kept for the MAC.
    if (result.outcome == ClaimOutcome::Assigned &&
        registered_by_.find(mac) == registered_by_.end())
      cluster_->released(mac);
    return;
  }
  session->claiming.reset();
  switch (result.outcome) {
    case ClaimOutcome::Assigned: {
      // The local rules held when the claim was asked; a holder here is the same client's
      // older session, fallen silent.
      std::optional<SessionId> holder;
      if (const auto held = registered_by_.find(mac);
          held != registered_by_.end() && held->second != id)
        holder = held->second;
      if (result.taken_over) ++counters_.takeovers;
      return complete_registration(id, *session, mac, result.address, holder, now);
    }
    case ClaimOutcome::Held:
      return refuse({.session = id,
                     .cause = Refusal::RegisterMacHeldRemote,
                     .mac = mac,
                     .detail = result.detail});
    case ClaimOutcome::Unavailable:
      return refuse({.session = id,
                     .cause = Refusal::RegisterClusterUnavailable,
                     .mac = mac,
                     .detail = result.detail});
    case ClaimOutcome::PoolExhausted:
      ++counters_.drops.pool_exhausted;
      return;
  }
}

void Relay::on_mac_taken_elsewhere(const MacAddress& mac, Clock::time_point now) {
  const auto held = registered_by_.find(mac);
  if (held == registered_by_.end()) return;
  const SessionId holder_id = held->second;
  Session* holder = find(holder_id);
  closes_.push_back({.session = holder_id,
                     .cause = CloseCause::TakenOver,
                     .successor = 0,
                     .mac = mac,
                     .silent_for = now - holder->last_heard});
  // The lease is the other relay's now: nothing to give back.
  registered_by_.erase(held);
  holder->mac.reset();
  holder->address.reset();
  forget(holder_id);
  ++counters_.takeovers;
}

void Relay::for_each_registered(const std::function<void(const MacAddress&, Clock::time_point,
                                                         const std::string&)>& visit) const {
  for (const auto& [id, session] : sessions_) {
    if (session->mac) visit(*session->mac, session->last_heard, session->source);
  }
}

void Relay::take_over(SessionId holder_id, SessionId successor, const MacAddress& mac,
                      Clock::time_point now) {
  // The holder's client has most likely lost its connection and come back on this session.
  // The holder is closed rather than left open unregistered: a client still behind it would
  // otherwise go on believing it is registered.
  Session* holder = find(holder_id);
  if (!holder) return;
  closes_.push_back({.session = holder_id,
                     .cause = CloseCause::TakenOver,
                     .successor = successor,
                     .mac = mac,
                     .silent_for = now - holder->last_heard});
  // The MAC and its address pass on in use: neither is released.
  holder->mac.reset();
  holder->address.reset();
  forget(holder_id);
  ++counters_.takeovers;
}

void Relay::handle_chunk(SessionId id, Session& session, std::span<const std::uint8_t> datagram,
                         Clock::time_point now) {
  const auto chunk = protocol::parse_chunk(datagram);
  if (!chunk) {
    ++counters_.drops.truncated_chunk;
    return;
  }
  const auto before = session.reassembly.drops();
  auto reassembled = session.reassembly.add(*chunk, now);
  account_reassembly(id, session, before);
  if (reassembled) {
    ++counters_.frames_in;
    switch_frame(id, reassembled->frame, now, &reassembled->frame);
  }
}

void Relay::account_reassembly(SessionId id, Session& session,
                               const protocol::ReassemblyTable::Drops& before) {
  const auto& after = session.reassembly.drops();
  if (const auto expired = after.idle - before.idle; expired > 0) {
    counters_.drops.reassembly_expired += expired;
    refuse({.session = id, .cause = Refusal::ReassemblyExpired, .count = expired});
  }
  if (const auto bounded = after.bounds - before.bounds; bounded > 0) {
    counters_.drops.reassembly_session_bound += bounded;
    refuse({.session = id, .cause = Refusal::ReassemblySessionBound, .count = bounded});
  }
  budget_.set(id, session.reassembly.charged_bytes());
  if (budget_.over()) enforce_reassembly_budget();
}

void Relay::enforce_reassembly_budget() {
  while (budget_.over()) {
    const SessionId largest = *budget_.largest();
    Session* holder = find(largest);
    if (!holder || !holder->reassembly.drop_oldest_entry()) {
      budget_.forget(largest);  // nothing left to take: its charge was stale
      continue;
    }
    const std::size_t held = budget_.charge_of(largest);
    budget_.set(largest, holder->reassembly.charged_bytes());
    ++counters_.drops.reassembly_over_budget;
    refuse({.session = largest,
            .cause = Refusal::ReassemblyOverBudget,
            .held_bytes = held,
            .share_bytes = budget_.fair_share()});
  }
}

void Relay::refuse(RefusalReport report) {
  switch (report.cause) {
    case Refusal::RegisterNotUnicast:
      ++counters_.drops.register_not_unicast;
      break;
    case Refusal::RegisterMacHeld:
      ++counters_.drops.register_mac_held;
      break;
    case Refusal::FrameUnregistered:
      ++counters_.drops.frame_unregistered;
      break;
    case Refusal::SourceNotUnicast:
      ++counters_.drops.source_not_unicast;
      break;
    case Refusal::RelayMac:
      ++counters_.drops.relay_mac;
      break;
    case Refusal::SourceHeldElsewhere:
      ++counters_.drops.source_held_elsewhere;
      break;
    case Refusal::SourceOverLimit:
      ++counters_.drops.source_over_limit;
      break;
    case Refusal::FloodOverRate:
      ++counters_.drops.flood_over_rate;
      break;
    case Refusal::ReassemblyExpired:
    case Refusal::ReassemblySessionBound:
    case Refusal::ReassemblyOverBudget:
      break;  // counted where they happen, several at a time
    case Refusal::DhcpForeignClient:
      ++counters_.drops.dhcp_foreign_client;
      break;
    case Refusal::DhcpMalformed:
      ++counters_.drops.dhcp_malformed;
      break;
    case Refusal::DhcpOversize:
      ++counters_.drops.dhcp_oversize;
      break;
    case Refusal::DhcpUnsupported:
      ++counters_.drops.dhcp_unsupported;
      break;
    case Refusal::RegisterMacHeldRemote:
      ++counters_.drops.register_mac_held_remote;
      break;
    case Refusal::RegisterClusterUnavailable:
      ++counters_.drops.register_cluster_unavailable;
      break;
  }
  if (config_.on_refused) config_.on_refused(report);
}

bool Relay::source_allowed(SessionId from, const MacAddress& source) {
  if (!is_station_address(source)) {
    refuse({.session = from, .cause = Refusal::SourceNotUnicast, .mac = source});
    return false;
  }
  if (is_relay_mac(source)) {
    refuse({.session = from, .cause = Refusal::RelayMac, .mac = source, .detail = "frame"});
    return false;
  }
  switch (mac_table_.learn(source, from)) {
    case LearnResult::Held:
      return true;
    case LearnResult::Learned:
      ++counters_.macs_learned;
      return true;
    case LearnResult::HeldElsewhere:
      refuse({.session = from,
              .cause = Refusal::SourceHeldElsewhere,
              .mac = source,
              .holder = mac_table_.lookup(source).value_or(0)});
      return false;
    case LearnResult::OverLimit:
      refuse({.session = from, .cause = Refusal::SourceOverLimit, .mac = source});
      return false;
  }
  return false;
}

bool Relay::flood_allowed(SessionId from, Clock::time_point now) {
  Session* sender = find(from);
  if (!sender || !sender->floods || sender->floods->take(now)) return true;
  refuse({.session = from, .cause = Refusal::FloodOverRate});
  return false;
}

void Relay::switch_frame(SessionId from, std::span<const std::uint8_t> frame, Clock::time_point now,
                         protocol::Bytes* reassembled) {
  if (frame.size() < kEthernetHeader) {
    ++counters_.drops.runt_frame;
    return;
  }
  if (!protocol::fits_in_chunks(frame.size())) {
    ++counters_.drops.oversize_frame;
    return;
  }
  // Before learning: a DHCP request is the relay's to answer, never switched or learned from.
  // Each costs a reply, so requests count against the session's storm-control rate.
  if (dhcp_ && dhcp_->is_addressed_to_server(frame)) {
    if (!flood_allowed(from, now)) return;
    return answer_dhcp(from, frame);
  }
  // Likewise who has the port's address, asked by unicast DHCP renewals above all.
  if (arp_ && arp_->is_for_port(frame)) {
    if (!flood_allowed(from, now)) return;
    return answer_arp(from, frame);
  }
  // A spoofed source would teach the switch to send another session's traffic here.
  if (!source_allowed(from, source_mac(frame))) return;

  if (is_for_dns_forwarder(frame)) return forward_dns(from, frame, now);
  if (offer_to_gateway(frame)) return;
  std::vector<Session*> destinations;
  const MacAddress destination = destination_mac(frame);
  const auto owner = is_group_address(destination) ? std::nullopt : mac_table_.lookup(destination);
  bool to_cluster = false;
  if (owner) {
    if (Session* target = find(*owner); target && *owner != from) destinations.push_back(target);
  } else if (send_to_cluster(frame, destination, false)) {
    return;  // the station is on another relay of the LAN
  } else {
    // Before the copies are made: a flood costs the relay one send per session.
    if (!flood_allowed(from, now)) return;
    for (const auto& [id, session] : sessions_) {
      if (id != from && session->mac) destinations.push_back(session.get());
    }
    if (!destinations.empty()) ++counters_.frames_flooded;
    if (cluster_) {
      cluster_->flood(frame);
      ++counters_.cluster_floods_out;
      to_cluster = true;
    }
  }
  if (destinations.empty()) {
    if (to_cluster) return;
    // A broadcast the gateway took has found its destination.
    if (!gateway_ || !is_group_address(destination)) ++counters_.drops.no_destination;
    return;
  }
  send_frame(frame, destinations, owner.has_value(), reassembled);
}

bool Relay::send_to_cluster(std::span<const std::uint8_t> frame, const MacAddress& destination,
                            bool known_here) {
  if (!cluster_ || known_here || is_group_address(destination)) return false;
  if (!cluster_->send_to_owner(destination, frame)) return false;
  ++counters_.cluster_unicasts_out;
  return true;
}

void Relay::on_cluster_frame(std::span<const std::uint8_t> frame, bool flooded) {
  if (frame.size() < kEthernetHeader || !protocol::fits_in_chunks(frame.size())) {
    ++counters_.drops.cluster_bad_frame;
    return;
  }
  // Another relay's station: never a group MAC, the relay port's or one held here. A relay
  // that sent one is broken or hostile; the sessions here must not learn from it.
  const MacAddress source = source_mac(frame);
  if (!is_station_address(source) || is_relay_mac(source) || mac_table_.lookup(source)) {
    ++counters_.drops.cluster_bad_source;
    return;
  }
  ++counters_.cluster_frames_in;
  std::vector<Session*> destinations;
  const MacAddress destination = destination_mac(frame);
  const auto owner = is_group_address(destination) ? std::nullopt : mac_table_.lookup(destination);
  if (owner) {
    if (Session* target = find(*owner)) destinations.push_back(target);
  } else if (flooded) {
    for (const auto& [id, session] : sessions_) {
      if (session->mac) destinations.push_back(session.get());
    }
  }
  if (destinations.empty()) {
    // Unicast sent here for a station that has left; a flood nobody here needs is no loss.
    if (!flooded) ++counters_.drops.cluster_no_destination;
    return;
  }
  send_frame(frame, destinations);
}

bool Relay::offer_to_gateway(std::span<const std::uint8_t> frame) {
  if (!gateway_) return false;
  const MacAddress destination = destination_mac(frame);
  const bool group = is_group_address(destination);
  const bool arp_for_gateway =
      std::any_of(gateway_arp_.begin(), gateway_arp_.end(),
                  [&](const ArpResponder& arp) { return arp.is_for_port(frame); });
  if (!group && !is_gateway_mac(destination)) return false;
  if (frame.size() > kMaxGatewayFrame) {
    ++counters_.drops.gateway_oversize;
    return !group;
  }
  if (is_host_only_destination(frame)) {
    ++counters_.drops.gateway_host_only;
    return !group;
  }
  ++counters_.gateway_frames_in;
  // The gateway may answer from inside this call; it reads no state of the sender's.
  gateway_->deliver(frame);
  return !group || arp_for_gateway;
}

// What would reach the gateway at its DNS address: sent to one of its MACs, or to a group.
bool Relay::is_for_dns_forwarder(std::span<const std::uint8_t> frame) const {
  if (!dns_ || !gateway_) return false;
  const MacAddress destination = destination_mac(frame);
  return (is_group_address(destination) || is_gateway_mac(destination)) &&
         dns_->is_addressed_to_forwarder(frame);
}

void Relay::forward_dns(SessionId from, std::span<const std::uint8_t> frame,
                        Clock::time_point now) {
  auto outcome = dns_->on_query(from, frame, now);
  if (const auto* drop = std::get_if<DnsDrop>(&outcome)) return count_dns_drop(*drop);
  if (!config_.dns_upstream(std::get<DnsUpstreamQuery>(outcome).datagram)) {
    ++counters_.drops.gateway_dns_unsent;
    return;
  }
  ++counters_.gateway_dns_queries;
}

void Relay::on_dns_answer(std::span<const std::uint8_t> datagram) {
  if (!dns_) return;
  auto outcome = dns_->on_answer(datagram);
  if (const auto* drop = std::get_if<DnsDrop>(&outcome)) return count_dns_drop(*drop);
  const auto& answer = std::get<DnsGuestAnswer>(outcome);
  Session* asker = find(answer.session);
  // The guest's session went, or no longer holds the MAC the query came from.
  if (!asker || !asker->mac ||
      (*asker->mac != answer.guest_mac && mac_table_.lookup(answer.guest_mac) != answer.session)) {
    ++counters_.drops.gateway_dns_unmatched;
    return;
  }
  ++counters_.gateway_dns_answers;
  reply_to(*asker, answer.frame);
}

void Relay::count_dns_drop(DnsDrop drop) {
  switch (drop) {
    case DnsDrop::Malformed:
      ++counters_.drops.gateway_dns_malformed;
      return;
    case DnsDrop::Oversize:
      ++counters_.drops.gateway_dns_oversize;
      return;
    case DnsDrop::PendingFull:
      ++counters_.drops.gateway_dns_pending_full;
      return;
    case DnsDrop::Unmatched:
      ++counters_.drops.gateway_dns_unmatched;
      return;
    case DnsDrop::NotAQuery:
      ++counters_.drops.gateway_dns_not_a_query;
      return;
  }
}

void Relay::on_gateway_frame(std::span<const std::uint8_t> frame) {
  ++counters_.gateway_frames_out;
  if (frame.size() < kEthernetHeader) {
    ++counters_.drops.runt_frame;
    return;
  }
  std::vector<Session*> destinations;
  const MacAddress destination = destination_mac(frame);
  const auto owner = is_group_address(destination) ? std::nullopt : mac_table_.lookup(destination);
  if (owner) {
    if (Session* target = find(*owner)) destinations.push_back(target);
  } else {
    for (const auto& [id, session] : sessions_) {
      if (session->mac) destinations.push_back(session.get());
    }
  }
  if (destinations.empty()) {
    ++counters_.drops.no_destination;
    return;
  }
  send_frame(frame, destinations);
}

void Relay::send_frame(std::span<const std::uint8_t> frame,
                       const std::vector<Session*>& destinations, bool unicast,
                       protocol::Bytes* reassembled) {
  OutgoingFrame outgoing =
      reassembled ? OutgoingFrame(std::move(*reassembled)) : OutgoingFrame(frame);
  for (Session* target : destinations) {
    counters_.datagrams_out +=
        target->forward ? outgoing.send_to(target->forward, target->next_frame_id, unicast)
                        : outgoing.send_to(target->sink, target->next_frame_id);
    counters_.bytes_out += outgoing.bytes_per_destination();
    ++counters_.frames_out;
  }
}

void Relay::answer_dhcp(SessionId from, std::span<const std::uint8_t> frame) {
  Session& session = *find(from);  // registered: only their frames are switched
  const DhcpAnswer answer = dhcp_->answer(frame, {*session.mac, *session.address});
  if (answer.dropped) {
    return refuse({.session = from,
                   .cause = refusal_for(*answer.dropped),
                   .mac = answer.foreign_mac,
                   .detail = answer.reason});
  }
  if (answer.event) count_dhcp_event(*answer.event, counters_);
  if (answer.reply) reply_to(session, *answer.reply);
}

void Relay::answer_arp(SessionId from, std::span<const std::uint8_t> frame) {
  const ArpAnswer answer = arp_->answer(frame);
  if (!answer.reply) {
    ++counters_.drops.arp_malformed;
    return;
  }
  ++counters_.arp_replies;
  reply_to(*find(from), *answer.reply);
}

void Relay::reply_to(Session& session, std::span<const std::uint8_t> frame) {
  OutgoingFrame outgoing(frame);
  counters_.datagrams_out += outgoing.send_to(session.sink, session.next_frame_id);
  counters_.bytes_out += outgoing.bytes_per_destination();
  ++counters_.frames_out;
}

}  // namespace torvane::relay
