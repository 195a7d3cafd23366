/*
 * Builds and reads the datagrams that carry a frame, either whole behind one type byte or cut into
 * chunks behind a 5-byte header. The make_ functions allocate buffers with optional headroom,
 * while the write_ functions put the same bytes into room the caller provides. parse_chunk() reads
 * the chunk header back in the same byte order.
 */
#include "protocol/chunking.hpp"

#include <algorithm>

namespace torvane::protocol {

Bytes make_frame_datagram(std::span<const std::uint8_t> frame, std::size_t headroom) {
  // One allocation of the final size; the frame's bytes are written once.
  Bytes datagram;
  datagram.reserve(headroom + 1 + frame.size());
  // Moves the end to `headroom`, so the type byte appended next lands exactly there.
  datagram.resize(headroom);
  datagram.push_back(static_cast<std::uint8_t>(MessageType::Frame));
  datagram.insert(datagram.end(), frame.begin(), frame.end());
  return datagram;
}

std::vector<Bytes> make_chunk_datagrams(std::span<const std::uint8_t> frame, std::uint16_t frame_id,
                                        std::size_t headroom) {
  // Rounded up: a 2000-byte frame gives (2000 + 899) / 900 = 3 chunks, with payloads of 900, 900
  // and 200 bytes.
  const std::size_t count = chunk_count(frame.size());
  std::vector<Bytes> datagrams;
  datagrams.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    const auto payload = frame.subspan(
        index * kChunkPayload, std::min(kChunkPayload, frame.size() - index * kChunkPayload));
    // Sized exactly so the queue and the sender move it without reallocating.
    Bytes datagram;
    datagram.reserve(headroom + kChunkHeader + payload.size());
    datagram.resize(headroom);
    datagram.push_back(static_cast<std::uint8_t>(MessageType::Chunk));
    // The frame id goes high byte first: 0x1234 is sent as 0x12, 0x34.
    datagram.push_back(static_cast<std::uint8_t>(frame_id >> 8));
    datagram.push_back(static_cast<std::uint8_t>(frame_id & 0xFF));
    datagram.push_back(static_cast<std::uint8_t>(index));
    // One byte on the wire, so a count above 255 would lose its high bits; callers keep to
    // fits_in_chunks().
    datagram.push_back(static_cast<std::uint8_t>(count));
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    datagrams.push_back(std::move(datagram));
  }
  return datagrams;
}

std::size_t write_frame_datagram(std::span<std::uint8_t> out, std::span<const std::uint8_t> frame) {
  out[0] = static_cast<std::uint8_t>(MessageType::Frame);
  std::copy(frame.begin(), frame.end(), out.begin() + 1);
  return frame_datagram_size(frame.size());
}

std::size_t write_chunk_datagram(std::span<std::uint8_t> out, std::span<const std::uint8_t> frame,
                                 std::uint16_t frame_id, std::size_t index) {
  // `index` must be below chunk_count(): beyond it the offset can pass the frame's end and the
  // unsigned subtraction wraps.
  const auto payload = frame.subspan(index * kChunkPayload,
                                     std::min(kChunkPayload, frame.size() - index * kChunkPayload));
  out[0] = static_cast<std::uint8_t>(MessageType::Chunk);
  out[1] = static_cast<std::uint8_t>(frame_id >> 8);
  out[2] = static_cast<std::uint8_t>(frame_id & 0xFF);
  out[3] = static_cast<std::uint8_t>(index);
  // Worked out from the whole frame on each call, so the chunks of a frame can be written
  // independently and in any order.
  out[4] = static_cast<std::uint8_t>(chunk_count(frame.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + kChunkHeader);
  return kChunkHeader + payload.size();
}

std::optional<ChunkView> parse_chunk(std::span<const std::uint8_t> datagram) {
  // Exactly five bytes pass and give an empty payload.
  if (datagram.size() < kChunkHeader) return std::nullopt;
  // Index and count are returned as received, so a count of 0 or an index not below the count
  // comes through to the caller.
  return ChunkView{
      .frame_id = static_cast<std::uint16_t>((datagram[1] << 8) | datagram[2]),
      .index = datagram[3],
      .count = datagram[4],
      .payload = datagram.subspan(kChunkHeader),
  };
}

}  // namespace torvane::protocol
