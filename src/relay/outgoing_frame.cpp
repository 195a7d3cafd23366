#include "relay/outgoing_frame.hpp"

#include "protocol/chunking.hpp"

namespace torvane::relay {

OutgoingFrame::OutgoingFrame(std::span<const std::uint8_t> frame)
    : chunked_(protocol::needs_chunks(frame.size())) {
  if (chunked_) {
    datagrams_ = protocol::make_chunk_datagrams(frame, 0);
  } else {
    datagrams_.push_back(protocol::make_frame_datagram(frame));
  }
  for (const protocol::Bytes& datagram : datagrams_) bytes_ += datagram.size();
}

std::size_t OutgoingFrame::send_to(const DatagramSink& sink, std::uint16_t& next_frame_id) {
  if (chunked_) {
    // The frame id sits at bytes 1 and 2 of every chunk, most significant byte first.
    const std::uint16_t frame_id = next_frame_id++;
    for (protocol::Bytes& datagram : datagrams_) {
      datagram[1] = static_cast<std::uint8_t>(frame_id >> 8);
      datagram[2] = static_cast<std::uint8_t>(frame_id);
    }
  }
  for (const protocol::Bytes& datagram : datagrams_) sink(datagram);
  return datagrams_.size();
}

}  // namespace torvane::relay
