#pragma once

// What a UDP socket's errors mean for the QUIC connection over it. Most are about one packet or
// one moment of the path: ICMP reports that Linux hands to a connected socket, a firewall rule
// refusing the packet (EPERM), a full device queue (ENOBUFS), a route that flaps. QUIC recovers
// from those as from any lost packet. Only a socket that cannot be used at all ends a connection.

#include <cstdint>
#include <string>
#include <system_error>

namespace torvane::transport::quic::detail {

// The errors Linux turns ICMP messages about a connected UDP socket's path into (destination
// unreachable of every code, fragmentation needed, time exceeded, parameter problem). Each is
// reported once, on the next read or write.
bool is_icmp_report(const std::error_code& error);

// The socket itself is broken (closed, not a socket, bad arguments): nothing sent on it will
// ever arrive.
bool is_unusable_socket(const std::error_code& error);

// A run of failed sends is logged once, when it starts, with how many it counted once sends work
// again: a firewall that drops everything would otherwise write a line per packet.
class SendFailureLog {
 public:
  explicit SendFailureLog(std::string peer) : peer_(std::move(peer)) {}

  void failed(const std::error_code& error);
  void succeeded();
  std::uint64_t total() const { return total_; }

 private:
  std::string peer_;
  std::uint64_t in_burst_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace torvane::transport::quic::detail
