#pragma once

// What the relay has done since it started, for logs and health checks. Plain counts; the relay
// only ever adds to them.
//
// Each field has its row in metrics_table.cpp, which exports it; a field without one fails the
// metrics table's test.

#include <cstdint>

namespace torvane::relay {

// Inputs the relay threw away, by reason. None of them affects another session.
struct DropCounters {
  std::uint64_t unknown_session = 0;  // a datagram for a session that is not open
  std::uint64_t empty_datagram = 0;
  std::uint64_t unknown_type = 0;     // first byte not Control, Frame or Chunk
  std::uint64_t truncated_chunk = 0;  // a Chunk datagram shorter than its 5-byte header
  std::uint64_t bad_control = 0;      // not JSON, not an object, unknown type, bad "mac"
  std::uint64_t pool_exhausted = 0;   // a Register left unanswered: no address was free
  // Register refused, unanswered: a group (multicast, broadcast) or all-zero MAC.
  std::uint64_t register_not_unicast = 0;
  // A Register for, or a frame from, the MAC the relay's own port (DHCP, ARP) answers from.
  std::uint64_t relay_mac = 0;
  // Register refused, unanswered: another session holds the MAC and was heard from recently.
  std::uint64_t register_mac_held = 0;
  std::uint64_t frame_unregistered = 0;     // Frame or Chunk from a session not registered
  std::uint64_t source_not_unicast = 0;     // a frame whose source MAC is group or all-zero
  std::uint64_t source_held_elsewhere = 0;  // a frame whose source MAC another session holds
  std::uint64_t source_over_limit = 0;      // a new source MAC past the session's learned MACs
  std::uint64_t runt_frame = 0;             // shorter than an Ethernet header
  std::uint64_t oversize_frame = 0;         // over 229,500 bytes: more than 255 chunks
  std::uint64_t no_destination = 0;  // unicast back to its sender, or nobody else to flood to
  // A datagram dropped unread: its session already had as many waiting for their turn as it
  // may (it sends faster than the relay serves it).
  std::uint64_t inbox_full = 0;
  // A broadcast, multicast or unknown-unicast frame over the session's storm-control rate.
  std::uint64_t flood_over_rate = 0;
  // Partial frames given up: untouched for the reassembly time-out (swept at each tick too)...
  std::uint64_t reassembly_expired = 0;
  // ...pushed out by the session's own bounds (4 MiB, 1,024 frames)...
  std::uint64_t reassembly_session_bound = 0;
  // ...or taken from the session holding most while the relay-wide budget was exceeded.
  std::uint64_t reassembly_over_budget = 0;
  // DHCP requests the relay's server dropped, unanswered: from a MAC that is not the session's
  // (frame source or chaddr), not a whole correct message, longer than an MTU, or nothing it
  // answers (relay agents, option overload, server message types).
  std::uint64_t dhcp_foreign_client = 0;
  std::uint64_t dhcp_malformed = 0;
  std::uint64_t dhcp_oversize = 0;
  std::uint64_t dhcp_unsupported = 0;
  // ARP about the relay port's address that is not a request the port can answer.
  std::uint64_t arp_malformed = 0;
  // A frame for the gateway longer than an Ethernet MTU, never handed to it.
  std::uint64_t gateway_oversize = 0;
  // A frame for the gateway to 0.0.0.0/8 or 127.0.0.0/8, which the engine would hand to this
  // host's own loopback: never given to it.
  std::uint64_t gateway_host_only = 0;
  // The DNS forwarder, with an upstream resolver set: a query or answer that is not a whole,
  // correct DNS message; a query or answer over its size bound; a query while as many wait as
  // may; an answer for no waiting query; a query that could not be sent; and other TCP or UDP
  // to the DNS address, which only UDP DNS is answered at.
  std::uint64_t gateway_dns_malformed = 0;
  std::uint64_t gateway_dns_oversize = 0;
  std::uint64_t gateway_dns_pending_full = 0;
  std::uint64_t gateway_dns_unmatched = 0;
  std::uint64_t gateway_dns_unsent = 0;
  std::uint64_t gateway_dns_not_a_query = 0;
  // With a cluster: a Register refused because a live session on another relay holds the MAC,
  // or left unanswered because the LAN's lease table could not be reached.
  std::uint64_t register_mac_held_remote = 0;
  std::uint64_t register_cluster_unavailable = 0;
  // Frames from other relays dropped: shorter than a header or longer than a frame can be; a
  // source that is a group MAC, the relay's, or held by a session here; unicast for a station
  // not (or no longer) here.
  std::uint64_t cluster_bad_frame = 0;
  std::uint64_t cluster_bad_source = 0;
  std::uint64_t cluster_no_destination = 0;
};

// The relay's link to the other relays of its LAN (--cluster), counted by the link itself.
struct ClusterCounters {
  std::uint64_t messages_published = 0;  // frames and announcements handed to NATS
  std::uint64_t bytes_published = 0;
  std::uint64_t frames_received = 0;  // frame messages from other relays, before any check
  std::uint64_t announcements_received = 0;
  // Messages toward NATS dropped: the bounded queue to the publishing thread was full, NATS was
  // not connected, or the client library refused the message.
  std::uint64_t dropped_queue_full = 0;
  std::uint64_t dropped_disconnected = 0;
  std::uint64_t dropped_publish_failed = 0;
  // Messages from NATS dropped: dropped by the client library for a slow consumer, or an
  // announcement that does not decode.
  std::uint64_t dropped_slow_consumer = 0;
  std::uint64_t bad_announcements = 0;
  std::uint64_t remote_macs_over_bound = 0;  // announced MACs the remote table had no room for
  std::uint64_t disconnects = 0;             // NATS connection lost
  std::uint64_t reconnects = 0;              // and back
  // The lease table: claims answered, writes that failed and were tried again (no leader, time
  // out, no connection), and writes that lost a race (create or compare-and-set refused).
  std::uint64_t claims = 0;
  std::uint64_t lease_write_retries = 0;
  std::uint64_t lease_conflicts = 0;
  std::uint64_t lease_renewals = 0;
  // A gauge, not a count: MACs the table of remote MACs holds now.
  std::uint64_t remote_macs = 0;
};

// Session requests refused before a session opened, by reason; filled by the relay's server
// rather than the Relay, which only sees sessions once open.
struct AdmissionCounters {
  std::uint64_t no_token = 0;            // 401: tokens are asked for and the query has none
  std::uint64_t wrong_token = 0;         // 403
  std::uint64_t origin_not_allowed = 0;  // 403
  std::uint64_t address_full = 0;        // 429: the address holds its bound of sessions
  std::uint64_t token_full = 0;          // 429: the token does
  std::uint64_t headers_too_large = 0;   // 431: the request head is above the bound decoded
  std::uint64_t other_refusals = 0;      // not on the path (404), malformed (400, 405)
};

struct RelayCounters {
  std::uint64_t sessions_opened = 0;
  std::uint64_t sessions_closed = 0;        // by the server layer
  std::uint64_t sessions_timed_out = 0;     // closed by tick(): silent too long
  std::uint64_t sessions_unregistered = 0;  // closed by tick(): not registered within the grace
  // CONNECTs answered 429: their connection already held as many sessions as it may.
  std::uint64_t sessions_refused_per_connection = 0;
  std::uint64_t datagrams_in = 0;
  std::uint64_t datagrams_out = 0;
  // Datagram payload bytes of the datagrams counted above, without QUIC's overhead.
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t registrations = 0;  // Assigned messages sent
  // A MAC handed to a new session because the session holding it had fallen silent; that
  // session is closed.
  std::uint64_t takeovers = 0;
  std::uint64_t heartbeats = 0;
  std::uint64_t frames_in = 0;       // whole frames: Frame datagrams and completed chunk sets
  std::uint64_t frames_out = 0;      // one per frame and destination session
  std::uint64_t frames_flooded = 0;  // frames that went to every other registered session
  std::uint64_t macs_learned = 0;    // source MACs a session was allowed beyond its registered one
  std::uint64_t echoed = 0;          // data datagrams sent back in echo mode
  // The relay's DHCP server: its replies, and the requests it took note of without one.
  std::uint64_t dhcp_offers = 0;
  std::uint64_t dhcp_acks = 0;  // INFORM's included
  std::uint64_t dhcp_naks = 0;
  std::uint64_t dhcp_other_server = 0;  // REQUESTs that chose another server's offer
  std::uint64_t dhcp_releases = 0;
  std::uint64_t dhcp_declines = 0;
  std::uint64_t arp_replies = 0;  // the relay port's MAC, told to a session that asked for it
  // The NAT gateway: frames the switch handed it (its own and broadcasts), and frames it sent.
  std::uint64_t gateway_frames_in = 0;
  std::uint64_t gateway_frames_out = 0;
  // The DNS forwarder: queries sent to the resolver, answers given to guests, and queries whose
  // answer did not come within the time-out.
  std::uint64_t gateway_dns_queries = 0;
  std::uint64_t gateway_dns_answers = 0;
  std::uint64_t gateway_dns_timeouts = 0;
  // With a cluster: frames sent to the relay that holds their destination, flooded to every
  // relay of the LAN, and received from other relays and switched here.
  std::uint64_t cluster_unicasts_out = 0;
  std::uint64_t cluster_floods_out = 0;
  std::uint64_t cluster_frames_in = 0;
  DropCounters drops;
};

}  // namespace torvane::relay
