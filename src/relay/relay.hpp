#pragma once

// The relay's application logic, free of any network: the server layer reports sessions opening
// and closing and the datagrams they receive, with the time; the relay answers registrations
// from its address pool and switches Ethernet frames between sessions, sending through each
// session's sink. A periodic tick() names the sessions to close.
//
// Registration: a Register is answered with Assigned; a repeated one gets the same answer. When
// no address is free the Register goes unanswered (the client stays unregistered and keeps
// asking). A MAC belongs to the session that registered it: another session's Register for it
// is refused (unanswered) while the holder is open. Only a newer session from the holder's own
// source address, once the holder has been silent for takeover_after (longer than a client's
// heartbeat period), is taken to be the same client lost and come back on a new connection: it
// gets the MAC and its address, and the older session is closed so that a client still behind
// it reconnects instead of believing it is registered. From any other address the MAC is free
// only once its session has ended. Group and all-zero MACs are refused. A session that has not
// registered within register_grace is closed.
//
// Port security: a session's frames are switched only once it registered, and only with its
// registered MAC as source, or one of at most max_learned_macs further MACs it learned that no
// other session holds. Frames to a known unicast MAC go to its session; group and unknown
// destinations go to every other registered session.
//
// Storm control: a session floods (group or unknown destinations) at most flood_rate frames a
// second, in bursts of as many; the rest of its floods are dropped.
//
// Memory: besides each session's own reassembly bounds, the partial frames of all sessions
// together are charged what they really hold (announced slots included) against one
// reassembly_budget. While it is exceeded the session holding most loses its oldest partial
// frames, so a session within its share of the budget keeps its own. Partial frames untouched
// for the reassembly time-out are swept at each tick, even from a session that sends no more
// chunks.
//
// A LAN of several relays (attach_cluster): the addresses and the MACs are the LAN's. A Register
// is answered once the cluster port's claim comes back, and the cluster's owner rule (a live
// session elsewhere keeps its MAC) applies on top of the local one. Unicast for a station no
// session here holds goes to the relay the port names, and floods go to the other relays too.
// Frames from other relays are delivered to this relay's sessions only.
//
// Not thread-safe: drive one Relay from one thread.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/reassembly.hpp"
#include "relay/address_pool.hpp"
#include "relay/arp_responder.hpp"
#include "relay/cluster_port.hpp"
#include "relay/dhcp_server.hpp"
#include "relay/dns_forwarder.hpp"
#include "relay/ethernet.hpp"
#include "relay/mac_table.hpp"
#include "relay/reassembly_budget.hpp"
#include "relay/relay_counters.hpp"
#include "relay/relay_types.hpp"
#include "relay/subnet.hpp"

namespace torvane::relay {

// Why the relay refused something a session sent; each cause has its own drop counter.
enum class Refusal {
  RegisterNotUnicast,   // a group or all-zero MAC
  RegisterMacHeld,      // another session holds the MAC and is not silent
  RelayMac,             // a Register for, or a frame from, the relay's own port MAC
  FrameUnregistered,    // a frame from a session that has not registered
  SourceNotUnicast,     // a frame with a group or all-zero source MAC
  SourceHeldElsewhere,  // a frame with a source MAC another session holds
  SourceOverLimit,      // a frame with a new source MAC the session has no room to learn
  FloodOverRate,        // a flooded frame over the session's storm-control rate
  // Partial frames given up: untouched for the time-out, pushed out by the session's own
  // bounds, or taken because the relay-wide budget was full and this session held most.
  ReassemblyExpired,
  ReassemblySessionBound,
  ReassemblyOverBudget,
  DhcpForeignClient,  // a DHCP request for a MAC that is not the session's
  DhcpMalformed,      // a DHCP request that is not a whole, correct message
  DhcpOversize,       // a DHCP request longer than an MTU
  DhcpUnsupported,    // a DHCP message the relay's server does not answer
  // With a cluster: a live session on another relay holds the MAC, or the LAN's lease table
  // could not be reached (the client's next Register tries again).
  RegisterMacHeldRemote,
  RegisterClusterUnavailable,
};

struct RefusalReport {
  SessionId session;
  Refusal cause;
  MacAddress mac{};  // the MAC of the Register or the frame's source; zero for FrameUnregistered
  // RegisterMacHeld and SourceHeldElsewhere: the session holding the MAC.
  SessionId holder = 0;
  // RegisterMacHeld: since the holder's last datagram, and whether the holder's client has the
  // same source address.
  Clock::duration holder_silent{};
  bool same_source = false;
  // The reassembly causes: how many partial frames went, and for ReassemblyOverBudget what the
  // session held before and its fair share of the budget.
  std::uint64_t count = 1;
  std::size_t held_bytes = 0;
  std::size_t share_bytes = 0;
  // DhcpMalformed and DhcpUnsupported: what was wrong with it; RelayMac: "Register" or "frame";
  // RegisterMacHeldRemote: the relay holding it; RegisterClusterUnavailable: why.
  std::string_view detail{};
};

enum class CloseCause {
  Silent,         // no datagram for session_timeout
  NotRegistered,  // no address assigned within register_grace
  TakenOver,      // a newer session registered its MAC after it fell silent
  // (successor 0: a session on another relay of the LAN did)
};

// A session the relay has already forgotten and the server layer should close.
struct SessionClose {
  SessionId session;
  CloseCause cause;
  // TakenOver: the session that took the MAC, the MAC, and how long this one had been silent.
  SessionId successor = 0;
  MacAddress mac{};
  Clock::duration silent_for{};

  bool operator==(const SessionClose&) const = default;
};

// A port of the relay's own on its switch, beside the sessions: the NAT gateway. It is handed
// the frames sent to its MAC and every broadcast or multicast (ARP for its address above all).
class FramePort {
 public:
  virtual ~FramePort() = default;
  // May call Relay::on_gateway_frame before it returns (an answer made at once).
  virtual void deliver(std::span<const std::uint8_t> frame) = 0;
};

struct RelayConfig {
  Subnet subnet;  // 10.0.0.0/24 unless set
  // Send every Frame and Chunk datagram back to its sender unchanged instead of switching it;
  // Register is still answered so that clients become registered.
  bool echo = false;
  // A session that has sent no datagram for this long is dropped. Clients heartbeat every 15 s.
  Clock::duration session_timeout = std::chrono::seconds(45);
  // A session that has not registered by then is closed, heartbeats or not. A client sends
  // Register at once and again after 0.5, 1.5, 3.5 and 7.5 s until it is answered.
  Clock::duration register_grace = std::chrono::seconds(10);
  // How long the session holding a MAC must have been silent before a Register for that MAC
  // from another session with the same source address takes it over. Longer than the 15 s
  // heartbeat period, so that a live client is never displaced unless a heartbeat was lost, and
  // shorter than the QUIC idle time-out, so that a client come back after a lost connection gets
  // its MAC within seconds.
  Clock::duration takeover_after = std::chrono::seconds(20);
  // Per session, for chunked frames; the same bounds the client uses.
  protocol::ReassemblyLimits reassembly;
  // All sessions' partial frames together, charged what they really hold.
  std::size_t reassembly_budget = 64 * 1024 * 1024;
  // Storm control: frames a session may flood (broadcast, multicast, unknown unicast) per
  // second, in bursts of as many; zero turns it off. An ordinary guest floods a few ARP, DHCP
  // and discovery frames a second, and an ARP scan of a /24 fits in one burst.
  double flood_rate = 1000;
  // Source MACs a session may use besides the one it registered (machines bridged behind it).
  std::size_t max_learned_macs = 0;
  // Whether the relay answers its sessions' DHCP requests itself (dhcp_server.hpp), and with what.
  DhcpSettings dhcp;
  // The MACs of the gateway port that will sit at the subnet's first address, one per address it
  // answers at (the gateway, its DNS forwarder). It answers ARP for them itself, so the relay's
  // own ARP responder stays away; no session may use them, and the pool hands out none of their
  // addresses.
  std::vector<MacAddress> gateway_macs;
  // With a gateway: sends a guest's DNS query to the resolver the operator named, returning
  // whether it went out. Set, the relay answers UDP DNS at the gateway's DNS address itself
  // (dns_forwarder.hpp) and keeps every other TCP and UDP there from the gateway, which would
  // ask the host's own resolvers; answers come back through on_dns_answer. Empty: the gateway
  // answers there. Must not call back into the relay.
  std::function<bool(std::span<const std::uint8_t>)> dns_upstream;
  DnsForwarderLimits dns_limits;
  std::uint64_t dns_id_seed = 0;  // for the transaction ids sent to the resolver
  // Told of every Assigned sent, for logging. Must not call back into the relay.
  std::function<void(SessionId, const MacAddress&, const Ipv4Address&)> on_assigned;
  // Told of every refusal, for logging. Must not call back into the relay.
  std::function<void(const RefusalReport&)> on_refused;
};

class Relay {
 public:
  explicit Relay(RelayConfig config = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // A new session; its liveness clock starts at now. An id that is already open is first closed.
  // The source is the client's network address without its port, as text; empty when unknown.
  // Forwarded frames go to `forward` when given (sharing one buffer among their destinations),
  // else to `sink` like everything else.
  void on_session_open(SessionId session, DatagramSink sink, Clock::time_point now,
                       std::string source = {}, ForwardSink forward = {});

  // One received datagram payload. Any datagram, even one that is dropped, keeps the session
  // alive. Bad input is counted and dropped, never fatal.
  void on_datagram(SessionId session, std::span<const std::uint8_t> datagram,
                   Clock::time_point now);

  // The session is gone: its MAC keeps its address for a later session, its learned MACs are
  // forgotten. Unknown ids (for instance one tick() already dropped) are ignored.
  void on_session_closed(SessionId session);

  // Drops every session silent for session_timeout or longer, and every one not registered
  // register_grace after it opened, and returns them with any take_closes() had, for the server
  // layer to close; they are already forgotten here, as by on_session_closed.
  std::vector<SessionClose> tick(Clock::time_point now);

  // Sessions a takeover ended while datagrams were handled, forgotten here already, for the
  // server layer to close; empties the list.
  std::vector<SessionClose> take_closes();

  // The server layer refused a session: its connection held as many as it may.
  void count_session_refused() { ++counters_.sessions_refused_per_connection; }
  // The server layer dropped a datagram of this session unread: the session had as many
  // waiting for their turn as it may.
  void count_inbox_full() { ++counters_.drops.inbox_full; }

  // The gateway port (config.gateway_mac's); null detaches it. It must outlive its attachment.
  void attach_gateway(FramePort* port) { gateway_ = port; }
  // A frame the gateway sends: switched to the session of its destination MAC, or to every
  // registered session for a group or unknown destination.
  void on_gateway_frame(std::span<const std::uint8_t> frame);
  // A datagram from the resolver config.dns_upstream sends to: an answer goes to the session
  // whose guest asked, if it is still open and its MAC the same.
  void on_dns_answer(std::span<const std::uint8_t> datagram);

  // The other relays of the LAN; null (the default) for a relay on its own. Attach before any
  // session opens; it must outlive its attachment.
  void attach_cluster(ClusterPort* cluster) { cluster_ = cluster; }
  // The LAN's answer to a claim the port was asked for. A session gone or registering another
  // MAC meanwhile gets nothing, and an address assigned to it goes back to the port.
  void on_claim_result(SessionId session, const MacAddress& mac, const ClaimResult& result,
                       Clock::time_point now);
  // A frame another relay of the LAN sent: to this relay's station (`flooded` false) or to
  // every relay. Delivered to the sessions here as a frame of theirs would be; never sent on
  // to the LAN again. Checked like any input from the network.
  void on_cluster_frame(std::span<const std::uint8_t> frame, bool flooded);
  // Another relay's session took over the MAC (its client came back there): the session here
  // that held it is closed, as by a takeover here.
  void on_mac_taken_elsewhere(const MacAddress& mac, Clock::time_point now);
  // Every registered session's MAC, when it was last heard from and its client's address.
  void for_each_registered(const std::function<void(const MacAddress&, Clock::time_point last_heard,
                                                    const std::string& source)>& visit) const;

  const RelayCounters& counters() const { return counters_; }
  std::size_t session_count() const { return sessions_.size(); }
  // Sessions registered, each holding one address (the LAN's, with a cluster).
  std::size_t registered_count() const { return registered_by_.size(); }
  // The registered MAC and assigned address of an open session; empty before it registers.
  std::optional<MacAddress> mac_of(SessionId session) const;
  std::optional<Ipv4Address> address_of(SessionId session) const;
  // MACs the switch knows a session for, registered and learned: at most
  // max_learned_macs + 1 per open session.
  std::size_t learned_mac_count() const { return mac_table_.size(); }
  Ipv4Address gateway() const { return to_octets(config_.subnet.gateway()); }
  // A lease kept from an earlier run: the MAC gets this address when it registers. False when
  // the address is not in the subnet, or the MAC or the address is already known.
  bool restore_lease(const MacAddress& mac, const Ipv4Address& address) {
    return pool_.restore(mac, address);
  }
  const AddressPool& address_pool() const { return pool_; }
  const Subnet& subnet() const { return config_.subnet; }
  // Bytes the partial frames of all sessions hold, as charged against reassembly_budget.
  std::size_t reassembly_bytes() const { return budget_.total(); }
  std::size_t reassembly_budget() const { return budget_.limit(); }

 private:
  struct Session;

  Session* find(SessionId session);
  const Session* find(SessionId session) const;
  void forget(SessionId session);
  void handle_control(SessionId id, Session& session, std::span<const std::uint8_t> text,
                      Clock::time_point now);
  void handle_register(SessionId id, Session& session, const MacAddress& mac,
                       Clock::time_point now);
  void take_over(SessionId holder_id, SessionId successor, const MacAddress& mac,
                 Clock::time_point now);
  void handle_chunk(SessionId id, Session& session, std::span<const std::uint8_t> datagram,
                    Clock::time_point now);
  // After the session's table changed: counts what it gave up, charges what it holds, and
  // takes from the largest holders while the budget is exceeded.
  void account_reassembly(SessionId id, Session& session,
                          const protocol::ReassemblyTable::Drops& before);
  void enforce_reassembly_budget();
  bool source_allowed(SessionId from, const MacAddress& source);
  bool flood_allowed(SessionId from, Clock::time_point now);
  bool is_relay_mac(const MacAddress& mac) const {
    return mac == kRelayPortMac || is_gateway_mac(mac);
  }
  bool is_gateway_mac(const MacAddress& mac) const {
    return std::find(config_.gateway_macs.begin(), config_.gateway_macs.end(), mac) !=
           config_.gateway_macs.end();
  }
  // Whether the frame was the gateway's alone (sent to its MAC); group frames go on to sessions.
  bool offer_to_gateway(std::span<const std::uint8_t> frame);
  // `unicast`: the frame goes to its destination MAC's holder (ForwardedDatagram::unicast).
  // `reassembled`: the buffer `frame` lies in, the relay's own to give away.
  void send_frame(std::span<const std::uint8_t> frame, const std::vector<Session*>& destinations,
                  bool unicast = false, protocol::Bytes* reassembled = nullptr);
  void switch_frame(SessionId from, std::span<const std::uint8_t> frame, Clock::time_point now,
                    protocol::Bytes* reassembled = nullptr);
  void answer_dhcp(SessionId from, std::span<const std::uint8_t> frame);
  void answer_arp(SessionId from, std::span<const std::uint8_t> frame);
  bool is_for_dns_forwarder(std::span<const std::uint8_t> frame) const;
  void forward_dns(SessionId from, std::span<const std::uint8_t> frame, Clock::time_point now);
  void count_dns_drop(DnsDrop drop);
  void reply_to(Session& session, std::span<const std::uint8_t> frame);
  void refuse(RefusalReport report);
  void send(Session& session, std::span<const std::uint8_t> datagram);
  void complete_registration(SessionId id, Session& session, const MacAddress& mac,
                             const Ipv4Address& address, std::optional<SessionId> holder,
                             Clock::time_point now);
  void release_mac(const MacAddress& mac);
  // A frame that found no session here: to its owning relay, or flooded to the LAN too.
  bool send_to_cluster(std::span<const std::uint8_t> frame, const MacAddress& destination,
                       bool known_here);

  RelayConfig config_;
  ClusterPort* cluster_ = nullptr;
  // Claims asked of the cluster and not answered yet, by MAC: one at a time per MAC.
  std::unordered_map<MacAddress, SessionId, MacAddressHash> claims_;
  AddressPool pool_;
  std::optional<DhcpServer> dhcp_;  // when config_.dhcp.enabled
  // The relay port's ARP, while a service of its own (DHCP) answers at the port's address.
  std::optional<ArpResponder> arp_;
  FramePort* gateway_ = nullptr;
  // Tells ARP about the gateway's addresses, which goes to the gateway alone (as the relay's own
  // port's ARP does): the other guests do not learn the asker from it.
  std::vector<ArpResponder> gateway_arp_;
  std::optional<DnsForwarder> dns_;  // with a gateway and config_.dns_upstream
  MacTable mac_table_;
  // Ordered by id so that floods go out in a stable order.
  std::map<SessionId, std::unique_ptr<Session>> sessions_;
  std::unordered_map<MacAddress, SessionId, MacAddressHash> registered_by_;
  ReassemblyBudget budget_;
  RelayCounters counters_;
  std::vector<SessionClose> closes_;
};

}  // namespace torvane::relay
