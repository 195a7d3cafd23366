#pragma once

// The arithmetic of batched UDP, apart from any socket: which packets of a flush can go out as
// one segmented send (UDP GSO), and how a buffer the kernel coalesced on receipt (UDP GRO) splits
// back into the packets it was made of.
//
// A segmented send is a run of equal-sized packets to one destination; only the last may be
// shorter, and a shorter one ends the run. The kernel cuts the run at the segment size, so the
// receiver sees exactly the packets we wrote, in order.

#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace torvane::transport::quic {

// The kernel segments at most this many packets from one send (UDP_MAX_SEGMENTS).
inline constexpr std::size_t kMaxSegmentsPerSend = 64;
// One send is one IP datagram before segmentation: its payload stays below 64 KiB on either
// address family.
inline constexpr std::size_t kMaxBytesPerSend = 65000;

struct OutgoingPacket {
  asio::ip::udp::endpoint to;
  std::span<const std::uint8_t> bytes;
};

// Consecutive packets [first, first + count) that go out as one send.
struct SendRun {
  std::size_t first = 0;
  std::size_t count = 0;
  std::size_t segment_size = 0;  // the size of every packet of the run but the last

  friend bool operator==(const SendRun&, const SendRun&) = default;
};

// Splits packets (in the order they must leave) into runs: a packet of a different size than
// the run's first ends the run after itself if it is shorter, before itself if it is longer; a
// packet to another destination starts a run of its own.
// `out` is cleared first; it keeps its capacity, so a caller that reuses it allocates nothing.
void plan_send_runs(std::span<const OutgoingPacket> packets, std::vector<SendRun>& out);

// Appends the packets a received buffer holds: segments of `segment_size` bytes, the last one
// possibly shorter. A segment size of zero (the kernel coalesced nothing, or the socket has no
// GRO) means the buffer is one packet. An empty buffer holds no packet.
void split_coalesced(std::span<const std::uint8_t> buffer, std::size_t segment_size,
                     std::vector<std::span<const std::uint8_t>>& out);

// The segment size a received message's control data reports (UDP_GRO), or zero when it
// reports none.
std::size_t coalesced_segment_size(const msghdr& message);

}  // namespace torvane::transport::quic
