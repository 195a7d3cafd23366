#pragma once

// The relay's application logic, free of any network: the server layer reports sessions opening
// and closing and the datagrams they receive, with the time; the relay answers registrations
// from its address pool and switches Ethernet frames between sessions, sending through each
// session's sink. A periodic tick() names the sessions that fell silent.
//
// Registration: a Register is answered with Assigned; a repeated one gets the same answer. When
// no address is free the Register goes unanswered (the client stays unregistered and tries again
// on its next connection). When a second live session registers a MAC, the newer session takes
// the MAC and its address over; the older one stays open, unregistered.
//
// Switching: frames from any session are learned by source MAC and forwarded by destination MAC;
// group and unknown destinations go to every other registered session.
//
// Not thread-safe: drive one Relay from one thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "protocol/reassembly.hpp"
#include "relay/address_pool.hpp"
#include "relay/ethernet.hpp"
#include "relay/mac_table.hpp"
#include "relay/relay_counters.hpp"
#include "relay/relay_types.hpp"
#include "relay/subnet.hpp"

namespace torvane::relay {

struct RelayConfig {
  Subnet subnet;  // 10.0.0.0/24 unless set
  // Send every Frame and Chunk datagram back to its sender unchanged instead of switching it;
  // Register is still answered so that clients become registered.
  bool echo = false;
  // A session that has sent no datagram for this long is dropped. Clients heartbeat every 15 s.
  Clock::duration session_timeout = std::chrono::seconds(45);
  // Per session, for chunked frames; the same bounds the client uses.
  protocol::ReassemblyLimits reassembly;
  std::size_t max_macs_per_session = 256;
  // Told of every Assigned sent, for logging. Must not call back into the relay.
  std::function<void(SessionId, const MacAddress&, const Ipv4Address&)> on_assigned;
};

class Relay {
 public:
  explicit Relay(RelayConfig config = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // A new session; its liveness clock starts at now. An id that is already open is first closed.
  void on_session_open(SessionId session, DatagramSink sink, Clock::time_point now);

  // One received datagram payload. Any datagram, even one that is dropped, keeps the session
  // alive. Bad input is counted and dropped, never fatal.
  void on_datagram(SessionId session, std::span<const std::uint8_t> datagram,
                   Clock::time_point now);

  // The session is gone: its MAC keeps its address for a later session, its learned MACs are
  // forgotten. Unknown ids (for instance one tick() already dropped) are ignored.
  void on_session_closed(SessionId session);

  // Drops every session silent for session_timeout or longer and returns their ids, for the
  // server layer to close; they are already forgotten here, as by on_session_closed.
  std::vector<SessionId> tick(Clock::time_point now);

  const RelayCounters& counters() const { return counters_; }
  std::size_t session_count() const { return sessions_.size(); }
  // The registered MAC and assigned address of an open session; empty before it registers, or
  // after a newer session took its MAC over.
  std::optional<MacAddress> mac_of(SessionId session) const;
  std::optional<Ipv4Address> address_of(SessionId session) const;
  // MACs the switch knows a session for, registered and learned: at most
  // max_macs_per_session + 1 per open session.
  std::size_t learned_mac_count() const { return mac_table_.size(); }
  Ipv4Address gateway() const { return to_octets(config_.subnet.gateway()); }
  // A lease kept from an earlier run: the MAC gets this address when it registers. False when
  // the address is not in the subnet, or the MAC or the address is already known.
  bool restore_lease(const MacAddress& mac, const Ipv4Address& address) {
    return pool_.restore(mac, address);
  }
  const AddressPool& address_pool() const { return pool_; }
  const Subnet& subnet() const { return config_.subnet; }

 private:
  struct Session;

  Session* find(SessionId session);
  const Session* find(SessionId session) const;
  void forget(SessionId session);
  void handle_control(SessionId id, Session& session, std::span<const std::uint8_t> text);
  void handle_register(SessionId id, Session& session, const MacAddress& mac);
  void handle_chunk(SessionId id, Session& session, std::span<const std::uint8_t> datagram,
                    Clock::time_point now);
  void switch_frame(SessionId from, std::span<const std::uint8_t> frame);
  void send(Session& session, std::span<const std::uint8_t> datagram);

  RelayConfig config_;
  AddressPool pool_;
  MacTable mac_table_;
  // Ordered by id so that floods go out in a stable order.
  std::map<SessionId, std::unique_ptr<Session>> sessions_;
  std::unordered_map<MacAddress, SessionId, MacAddressHash> registered_by_;
  RelayCounters counters_;
};

}  // namespace torvane::relay
