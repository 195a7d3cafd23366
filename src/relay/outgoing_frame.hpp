#pragma once

// One frame on its way to one or more sessions, cut into datagrams the way clients cut theirs:
// up to 950 bytes as one Frame datagram, longer as Chunk datagrams of 900 bytes. The datagrams
// are built once; each destination stamps its chunks with a frame id of its own.

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/envelope.hpp"
#include "relay/relay_types.hpp"

namespace torvane::relay {

class OutgoingFrame {
 public:
  // Precondition: protocol::fits_in_chunks(frame.size()).
  explicit OutgoingFrame(std::span<const std::uint8_t> frame);

  // Sends every datagram of the frame to the sink; a chunked frame takes next_frame_id and
  // advances it (wrapping after 65535). Returns the number of datagrams sent.
  std::size_t send_to(const DatagramSink& sink, std::uint16_t& next_frame_id);

  // What one send_to() hands its sink, in payload bytes.
  std::size_t bytes_per_destination() const { return bytes_; }

 private:
  bool chunked_;
  std::vector<protocol::Bytes> datagrams_;
  std::size_t bytes_ = 0;
};

}  // namespace torvane::relay
