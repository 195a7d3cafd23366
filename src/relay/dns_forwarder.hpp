#pragma once

// The gateway's DNS address answered by the relay itself, when the operator names the resolver
// it should ask: each UDP query a guest sends there goes to that resolver under a transaction id
// of the relay's choosing, and the resolver's answer goes back to the guest that asked, from the
// DNS address, port 53, to the port and id the guest used. Pure: which frames are its own, what
// is sent upstream and what frame answers the guest; the socket to the resolver is elsewhere.
//
// Bounded everywhere a guest or the resolver could make it grow: queries waiting for their
// answer (in all, and per session), how long they wait, and the size of queries and answers. An
// answer is taken only for a query waiting under its id, with the same question; anything else
// is dropped and counted by the caller.

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <variant>

#include "protocol/envelope.hpp"
#include "relay/relay_types.hpp"

namespace torvane::relay {

inline constexpr std::uint16_t kDnsPort = 53;
inline constexpr std::size_t kDnsHeader = 12;
// The classic UDP DNS message bound: a guest's query is a name and a few bytes of header.
inline constexpr std::size_t kMaxDnsQuery = 512;
// What fits in one unfragmented frame on a 1,500-byte MTU: the answer goes to the guest as one
// IPv4 datagram, never in fragments.
inline constexpr std::size_t kMaxDnsAnswer = 1500 - 20 - 8;

struct DnsForwarderLimits {
  std::size_t max_pending = 256;
  std::size_t max_pending_per_session = 32;
  // A resolver that has not answered by then will not; the guest asks again on its own.
  Clock::duration timeout = std::chrono::seconds(5);
};

enum class DnsDrop {
  Malformed,    // a query or an answer that is not a whole, correct DNS message over IPv4 UDP
  Oversize,     // a query over kMaxDnsQuery or an answer over kMaxDnsAnswer bytes
  PendingFull,  // a query while as many wait for their answer as may
  Unmatched,    // an answer for no waiting query (its id and question)
  NotAQuery,    // other traffic to the DNS address: TCP, other UDP ports, fragments
};

// A query to send to the resolver.
struct DnsUpstreamQuery {
  protocol::Bytes datagram;
};

// An answer for a guest: the frame, and the session whose guest asked.
struct DnsGuestAnswer {
  SessionId session = 0;
  MacAddress guest_mac{};
  protocol::Bytes frame;
};

class DnsForwarder {
 public:
  // `address` and `mac`: the DNS address and the MAC it answers ARP with. `seed` seeds the
  // transaction ids sent upstream.
  DnsForwarder(Ipv4Address address, MacAddress mac, DnsForwarderLimits limits, std::uint64_t seed);

  // Whether the frame is the forwarder's, from its headers alone: IPv4 to the DNS address, other
  // than ICMP (the gateway answers pings there). The caller decides which destination MACs reach
  // the gateway at all.
  bool is_addressed_to_forwarder(std::span<const std::uint8_t> frame) const;

  // A frame is_addressed_to_forwarder() accepted, from a guest of `session`.
  std::variant<DnsUpstreamQuery, DnsDrop> on_query(SessionId session,
                                                   std::span<const std::uint8_t> frame,
                                                   Clock::time_point now);

  // One datagram from the resolver.
  std::variant<DnsGuestAnswer, DnsDrop> on_answer(std::span<const std::uint8_t> datagram);

  // Forgets the queries waiting since `timeout` before now; returns how many.
  std::size_t expire(Clock::time_point now);

  // Forgets the session's waiting queries: its guest is gone.
  void forget_session(SessionId session);

  std::size_t pending() const { return pending_.size(); }

 private:
  struct Pending {
    SessionId session;
    MacAddress guest_mac;
    Ipv4Address guest_ip;
    std::uint16_t guest_port;
    std::uint16_t guest_id;
    protocol::Bytes question;  // as the guest sent it; the answer must repeat it
    Clock::time_point deadline;
  };

  std::optional<std::uint16_t> free_id();

  Ipv4Address address_;
  MacAddress mac_;
  DnsForwarderLimits limits_;
  std::mt19937 ids_;
  std::map<std::uint16_t, Pending> pending_;  // by the id sent upstream
};

// The length of the question section of a DNS message with exactly one question (its name, as
// uncompressed labels, and its type and class), or empty when it has not.
std::optional<std::size_t> dns_single_question_length(std::span<const std::uint8_t> message);

}  // namespace torvane::relay
