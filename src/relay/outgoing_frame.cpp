/*
 * Cuts a frame into datagrams in one loop that both send_to() overloads drive, so headers, offsets
 * and frame ids come out alike for either sink. One overload hands out views into a
 * reference-counted buffer, the other rebuilds each datagram in scratch_.
 */
#include "relay/outgoing_frame.hpp"

#include <algorithm>
#include <array>

#include "protocol/chunking.hpp"

namespace torvane::relay {

OutgoingFrame::OutgoingFrame(std::span<const std::uint8_t> frame)
    : frame_(frame),
      bytes_(frame.size() + (protocol::needs_chunks(frame.size())
                                 ? protocol::chunk_count(frame.size()) * protocol::kChunkHeader
                                 : 1)) {}

// The delegated constructor takes its view and size while the vector is still full; the move comes
// after.
OutgoingFrame::OutgoingFrame(protocol::Bytes&& frame)
    : OutgoingFrame(std::span<const std::uint8_t>(frame)) {
  // Moving a vector keeps its buffer, so frame_ stays valid.
  shared_ = std::make_shared<const protocol::Bytes>(std::move(frame));
}

template <class Each>
std::size_t OutgoingFrame::for_each_datagram(std::uint16_t& next_frame_id, Each&& each) {
  if (!protocol::needs_chunks(frame_.size())) {
    const std::array<std::uint8_t, 1> head{static_cast<std::uint8_t>(protocol::MessageType::Frame)};
    each(std::span<const std::uint8_t>(head), std::size_t{0}, frame_.size());
    return 1;
  }
  // One id for all chunks of this frame; the unchunked path above leaves the counter alone.
  const std::uint16_t frame_id = next_frame_id++;
  const std::size_t count = protocol::chunk_count(frame_.size());
  for (std::size_t index = 0; index < count; ++index) {
    // The frame id sits at bytes 1 and 2 of every chunk, most significant byte first.
    const std::array<std::uint8_t, protocol::kChunkHeader> head{
        static_cast<std::uint8_t>(protocol::MessageType::Chunk),
        static_cast<std::uint8_t>(frame_id >> 8), static_cast<std::uint8_t>(frame_id),
        static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(count)};
    const std::size_t offset = index * protocol::kChunkPayload;
    // The last chunk takes what remains: 1500 bytes go as 900 at offset 0 and 600 at offset 900.
    // The header array lasts only for this call.
    each(std::span<const std::uint8_t>(head), offset,
         std::min(protocol::kChunkPayload, frame_.size() - offset));
  }
  return count;
}

std::size_t OutgoingFrame::send_to(const ForwardSink& sink, std::uint16_t& next_frame_id,
                                   bool unicast) {
  // Later destinations reuse this copy. The pieces are cut from it, not from frame_, because
  // shared_ is what keeps them alive after the caller's bytes are gone.
  if (!shared_) shared_ = std::make_shared<const protocol::Bytes>(frame_.begin(), frame_.end());
  const std::span<const std::uint8_t> frame(*shared_);
  return for_each_datagram(
      next_frame_id, [&](std::span<const std::uint8_t> head, std::size_t offset, std::size_t size) {
        sink(ForwardedDatagram{head, shared_, frame.subspan(offset, size), unicast});
      });
}

std::size_t OutgoingFrame::send_to(const DatagramSink& sink, std::uint16_t& next_frame_id) {
  return for_each_datagram(
      next_frame_id, [&](std::span<const std::uint8_t> head, std::size_t offset, std::size_t size) {
        // Overwritten for each datagram, so the sink's view holds only until it returns.
        scratch_.assign(head.begin(), head.end());
        const auto body = frame_.subspan(offset, size);
        scratch_.insert(scratch_.end(), body.begin(), body.end());
        sink(scratch_);
      });
}

}  // namespace torvane::relay
