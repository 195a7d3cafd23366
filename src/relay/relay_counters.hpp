#pragma once

// What the relay has done since it started, for logs and health checks. Plain counts; the relay
// only ever adds to them.

#include <cstdint>

namespace torvane::relay {

// Inputs the relay threw away, by reason. None of them affects any session.
struct DropCounters {
  std::uint64_t unknown_session = 0;  // a datagram for a session that is not open
  std::uint64_t empty_datagram = 0;
  std::uint64_t unknown_type = 0;     // first byte not Control, Frame or Chunk
  std::uint64_t truncated_chunk = 0;  // a Chunk datagram shorter than its 5-byte header
  std::uint64_t bad_control = 0;      // not JSON, not an object, unknown type, bad "mac"
  std::uint64_t pool_exhausted = 0;   // a Register left unanswered: no address was free
  std::uint64_t runt_frame = 0;       // shorter than an Ethernet header
  std::uint64_t oversize_frame = 0;   // over 229,500 bytes: more than 255 chunks
  std::uint64_t no_destination = 0;   // unicast back to its sender, or nobody else to flood to
};

struct RelayCounters {
  std::uint64_t sessions_opened = 0;
  std::uint64_t sessions_closed = 0;     // by the server layer
  std::uint64_t sessions_timed_out = 0;  // dropped by tick()
  std::uint64_t datagrams_in = 0;
  std::uint64_t datagrams_out = 0;
  std::uint64_t registrations = 0;  // Assigned messages sent
  std::uint64_t takeovers = 0;      // a MAC registered anew while another session held it
  std::uint64_t heartbeats = 0;
  std::uint64_t frames_in = 0;         // whole frames: Frame datagrams and completed chunk sets
  std::uint64_t frames_out = 0;        // one per frame and destination session
  std::uint64_t frames_flooded = 0;    // frames that went to every other registered session
  std::uint64_t macs_not_learned = 0;  // source MACs past a session's limit
  std::uint64_t echoed = 0;            // data datagrams sent back in echo mode
  DropCounters drops;
};

}  // namespace torvane::relay
