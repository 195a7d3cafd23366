#pragma once

// One frame on its way to one or more sessions, cut into datagrams the way clients cut theirs:
// up to 950 bytes as one Frame datagram, longer as Chunk datagrams of 900 bytes. Each datagram
// is a few header bytes of its own (the type; a chunk's frame id, index and count) in front of a
// piece of the frame, and each destination stamps its chunks with a frame id of its own. The
// frame's bytes are copied at most once, into a buffer every destination's connection shares,
// however many it goes to.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "protocol/envelope.hpp"
#include "relay/relay_types.hpp"

namespace torvane::relay {

class OutgoingFrame {
 public:
  // Precondition: protocol::fits_in_chunks(frame.size()). The frame's bytes must stay valid for
  // the object's life (they are copied when a ForwardSink first needs them).
  explicit OutgoingFrame(std::span<const std::uint8_t> frame);
  // A frame the relay put together from chunks: its buffer becomes the one the connections
  // share, without a copy.
  explicit OutgoingFrame(protocol::Bytes&& frame);

  // Sends every datagram of the frame to the sink; a chunked frame takes next_frame_id and
  // advances it (wrapping after 65535). Returns the number of datagrams sent. `unicast` marks
  // the datagrams of a frame to its destination MAC's one holder (ForwardedDatagram::unicast).
  std::size_t send_to(const ForwardSink& sink, std::uint16_t& next_frame_id, bool unicast = false);
  // The same, each datagram put together in one buffer for a sink that takes whole datagrams.
  std::size_t send_to(const DatagramSink& sink, std::uint16_t& next_frame_id);

  // What one send_to() hands its sink, in payload bytes.
  std::size_t bytes_per_destination() const { return bytes_; }

 private:
  // Calls `each(head, body)` for every datagram, in order.
  template <class Each>
  std::size_t for_each_datagram(std::uint16_t& next_frame_id, Each&& each);

  std::span<const std::uint8_t> frame_;
  std::shared_ptr<const protocol::Bytes> shared_;  // the copy the connections share
  protocol::Bytes scratch_;
  std::size_t bytes_;
};

}  // namespace torvane::relay
