#pragma once

// The knobs of one QUIC connection, and the server's bounds on how many it keeps. The defaults are
// the shipped values; tests shorten the time-outs and lower the bounds.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace torvane::transport::quic {

// ngtcp2's congestion controllers. The default is chosen by measurement: a tunnel for guests'
// own TCP must keep its rate through random loss, which a loss-driven window (Reno, CUBIC) does
// not.
enum class CongestionControl { kReno, kCubic, kBbr, kBbr2 };

// The key every stateless reset token a server issues is derived from (see stateless_reset.hpp).
using StatelessResetSecret = std::array<std::uint8_t, 32>;

struct ConnectionSettings {
  // Silence after which the connection is over (the smaller of both sides' values applies).
  std::chrono::milliseconds idle_timeout{30'000};
  // A PING after this much quiet keeps the connection from idling out; zero turns it off.
  std::chrono::milliseconds keep_alive{10'000};
  // How long the handshake may take before the attempt fails with "handshake timed out".
  std::chrono::milliseconds handshake_timeout{10'000};
  // Datagrams waiting for the congestion window; beyond either bound they are dropped. A sender
  // that asks datagram_room() first drops nothing: it hears again (on_datagram_room) once the
  // queue has drained to the low mark.
  std::size_t datagram_queue_count = 1024;
  std::size_t datagram_queue_bytes = 2 * 1024 * 1024;
  std::size_t datagram_queue_low_mark = 512;
  // A datagram still queued after this long is dropped rather than sent late: what it carries
  // (a guest's TCP segment, a heartbeat) is worth less than the room it would take.
  std::chrono::milliseconds datagram_max_age{100};
  CongestionControl congestion_control = CongestionControl::kBbr;
  // How long we may hold back an acknowledgement (QUIC's default is 25 ms). Datagrams are never
  // sent again, so an ACK held back only delays learning that a packet was lost, while its
  // packets still count against the window: at a few hundred packets a second with heavy loss
  // the window then fills with packets that are long gone and frames queue for tens of ms.
  std::chrono::milliseconds max_ack_delay{1};
  // Path MTU discovery lets packets grow beyond 1200 bytes once the path proves it carries them.
  bool path_mtu_discovery = true;
  // With path MTU discovery, a peer at a loopback address gets packets of up to this many bytes
  // once the handshake is done, several datagrams in each: the loopback device (64 KiB) is no
  // path's bottleneck, and the kernel's cost is per packet (8192 bytes carried four to five
  // times the frames per second between two clients on one host). Datagrams themselves stay
  // within what a standard packet carries. 0 treats such peers like any other.
  std::size_t loopback_packet_bytes = 8192;
  // Server only. Every new client's first Initial costs a connection with its TLS state, and a
  // client that never finishes its handshake holds it until the handshake time-out. Beyond
  // either bound a new client's Initial is dropped unanswered; its retransmission may find room.
  std::size_t max_handshaking_connections = 256;
  std::size_t max_connections = 4096;
  // Server only. Once this many handshakes are under way, a new client must prove that it
  // receives what is sent to its address before it gets a place: its Initial is answered with a
  // Retry, which holds no state, and only its second Initial, carrying the Retry's token, starts
  // a connection. Floods from spoofed addresses then hold no places. 0: every client is asked.
  // Absent: Retry is never sent.
  std::optional<std::size_t> retry_threshold;
  // Server only. Bounds per client address (client_address.hpp: all ports of an IPv4 address,
  // all of an IPv6 /64) on handshakes
  // under way and on connections; 0: none. An address over its connection bound is refused with
  // CONNECTION_REFUSED once it has answered a Retry, never before (its address may be forged).
  std::size_t max_handshakes_per_source = 0;
  std::size_t max_connections_per_source = 0;

  // Server only. A server given the secret of its previous run answers that run's connections
  // with stateless resets their clients recognise, so they learn at once that their connection
  // is gone. Absent: a random secret for the server's life, whose resets only that run's own
  // connections recognise.
  std::optional<StatelessResetSecret> stateless_reset_secret;
  // Server only. Stateless resets sent per second at most, in bursts of as many: each costs a
  // packet, and whoever sends us packets for unknown connections decides how many.
  std::size_t stateless_resets_per_second = 256;
};

}  // namespace torvane::transport::quic
