#include "relay/relay.hpp"

#include <utility>

#include "protocol/chunking.hpp"
#include "protocol/envelope.hpp"
#include "relay/control_messages.hpp"
#include "relay/outgoing_frame.hpp"

namespace torvane::relay {

using protocol::MessageType;

struct Relay::Session {
  Session(DatagramSink sink, Clock::time_point now, const protocol::ReassemblyLimits& limits)
      : sink(std::move(sink)), last_heard(now), reassembly(limits) {}

  DatagramSink sink;
  Clock::time_point last_heard;
  std::optional<MacAddress> mac;  // registered, and not taken over since
  std::optional<Ipv4Address> address;
  protocol::ReassemblyTable reassembly;
  std::uint16_t next_frame_id = 0;  // for the chunked frames the relay sends this session
};

Relay::Relay(RelayConfig config)
    : config_(std::move(config)), pool_(config_.subnet), mac_table_(config_.max_macs_per_session) {}

Relay::~Relay() = default;

Relay::Session* Relay::find(SessionId session) {
  const auto found = sessions_.find(session);
  return found == sessions_.end() ? nullptr : found->second.get();
}

const Relay::Session* Relay::find(SessionId session) const {
  const auto found = sessions_.find(session);
  return found == sessions_.end() ? nullptr : found->second.get();
}

void Relay::on_session_open(SessionId session, DatagramSink sink, Clock::time_point now) {
  forget(session);
  sessions_.emplace(session, std::make_unique<Session>(std::move(sink), now, config_.reassembly));
  ++counters_.sessions_opened;
}

void Relay::on_session_closed(SessionId session) {
  if (!find(session)) return;
  forget(session);
  ++counters_.sessions_closed;
}

std::vector<SessionId> Relay::tick(Clock::time_point now) {
  std::vector<SessionId> silent;
  for (const auto& [id, session] : sessions_) {
    if (now - session->last_heard >= config_.session_timeout) silent.push_back(id);
  }
  for (SessionId id : silent) forget(id);
  counters_.sessions_timed_out += silent.size();
  return silent;
}

void Relay::forget(SessionId session) {
  const auto found = sessions_.find(session);
  if (found == sessions_.end()) return;
  if (const auto& mac = found->second->mac) {
    registered_by_.erase(*mac);
    pool_.release(*mac);
  }
  mac_table_.forget_session(session);
  sessions_.erase(found);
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
}

void Relay::on_datagram(SessionId id, std::span<const std::uint8_t> datagram,
                        Clock::time_point now) {
  Session* session = find(id);
  if (!session) {
    ++counters_.drops.unknown_session;
    return;
  }
  ++counters_.datagrams_in;
  session->last_heard = now;
  if (datagram.empty()) {
    ++counters_.drops.empty_datagram;
    return;
  }
  switch (static_cast<MessageType>(datagram[0])) {
    case MessageType::Control:
      handle_control(id, *session, datagram.subspan(1));
      return;
    case MessageType::Frame:
      if (config_.echo) break;
      ++counters_.frames_in;
      switch_frame(id, datagram.subspan(1));
      return;
    case MessageType::Chunk:
      if (config_.echo) break;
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

void Relay::handle_control(SessionId id, Session& session, std::span<const std::uint8_t> text) {
  const auto request = parse_control_request(text);
  if (!request) {
    ++counters_.drops.bad_control;
    return;
  }
  if (const auto* registration = std::get_if<RegisterRequest>(&*request)) {
    handle_register(id, session, registration->mac);
  } else {
    ++counters_.heartbeats;  // the liveness update already happened
  }
}

void Relay::handle_register(SessionId id, Session& session, const MacAddress& mac) {
  // Assigning first means a session that registers a second MAC while the pool is full keeps
  // its first one.
  const auto address = pool_.assign(mac);
  if (!address) {
    // No address to offer: stay silent, the client keeps registering on each reconnection.
    ++counters_.drops.pool_exhausted;
    return;
  }
  if (const auto holder = registered_by_.find(mac);
      holder != registered_by_.end() && holder->second != id) {
    // The same MAC from a newer session is the same client come back before its old session
    // timed out: the new session takes over the MAC and its address.
    if (Session* previous = find(holder->second)) {
      previous->mac.reset();
      previous->address.reset();
    }
    ++counters_.takeovers;
  }
  if (session.mac && *session.mac != mac) {
    registered_by_.erase(*session.mac);
    pool_.release(*session.mac);
    // Registered MACs are bound past the learning limit: one given up must go, or a session
    // could grow the switch table by one MAC per Register.
    mac_table_.forget(*session.mac, id);
  }
  session.mac = mac;
  session.address = address;
  registered_by_[mac] = id;
  mac_table_.bind(mac, id);

  send(session, make_assigned(*address));
  ++counters_.registrations;
  if (config_.on_assigned) config_.on_assigned(id, mac, *address);
}

void Relay::handle_chunk(SessionId id, Session& session, std::span<const std::uint8_t> datagram,
                         Clock::time_point now) {
  const auto chunk = protocol::parse_chunk(datagram);
  if (!chunk) {
    ++counters_.drops.truncated_chunk;
    return;
  }
  if (auto reassembled = session.reassembly.add(*chunk, now)) {
    ++counters_.frames_in;
    switch_frame(id, reassembled->frame);
  }
}

void Relay::switch_frame(SessionId from, std::span<const std::uint8_t> frame) {
  if (frame.size() < kEthernetHeader) {
    ++counters_.drops.runt_frame;
    return;
  }
  if (!protocol::fits_in_chunks(frame.size())) {
    ++counters_.drops.oversize_frame;
    return;
  }
  const MacAddress source = source_mac(frame);
  // A group address is never a frame's true source; learning it would capture floods.
  if (!is_group_address(source) && !mac_table_.learn(source, from)) {
    ++counters_.macs_not_learned;
  }

  std::vector<Session*> destinations;
  const MacAddress destination = destination_mac(frame);
  const auto owner = is_group_address(destination) ? std::nullopt : mac_table_.lookup(destination);
  if (owner) {
    if (Session* target = find(*owner); target && *owner != from) destinations.push_back(target);
  } else {
    for (const auto& [id, session] : sessions_) {
      if (id != from && session->mac) destinations.push_back(session.get());
    }
    if (!destinations.empty()) ++counters_.frames_flooded;
  }
  if (destinations.empty()) {
    ++counters_.drops.no_destination;
    return;
  }

  OutgoingFrame outgoing(frame);
  for (Session* target : destinations) {
    counters_.datagrams_out += outgoing.send_to(target->sink, target->next_frame_id);
    ++counters_.frames_out;
  }
}

}  // namespace torvane::relay
