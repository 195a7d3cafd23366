#pragma once

// Cutting an outgoing frame into datagram payloads: a frame of up to 950 bytes is one Frame
// datagram, a longer one Chunk datagrams of 900 payload bytes under one frame id.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/envelope.hpp"

namespace torvane::protocol {

constexpr bool needs_chunks(std::size_t frame_size) { return frame_size > kMaxWholeFrame; }
constexpr std::size_t chunk_count(std::size_t frame_size) {
  return (frame_size + kChunkPayload - 1) / kChunkPayload;
}
constexpr bool fits_in_chunks(std::size_t frame_size) { return frame_size <= kMaxFrame; }

// 0x01 followed by the frame. With `headroom`, the datagram starts that many bytes into the
// buffer: room for a prefix a lower layer writes in place (the bytes there are unspecified).
Bytes make_frame_datagram(std::span<const std::uint8_t> frame, std::size_t headroom = 0);

// Chunk datagrams in index order, each behind `headroom` bytes as above. Precondition:
// needs_chunks() and fits_in_chunks().
std::vector<Bytes> make_chunk_datagrams(std::span<const std::uint8_t> frame, std::uint16_t frame_id,
                                        std::size_t headroom = 0);

// The same datagrams written in place, for a queue that has the room already: each writer
// returns the datagram's length. `out` holds at least that many bytes (frame_datagram_size(),
// chunk_datagram_size()).
constexpr std::size_t frame_datagram_size(std::size_t frame_size) { return 1 + frame_size; }
constexpr std::size_t chunk_datagram_size(std::size_t frame_size, std::size_t index) {
  const std::size_t rest = frame_size - index * kChunkPayload;
  return kChunkHeader + (rest < kChunkPayload ? rest : kChunkPayload);
}
// Every chunk datagram of a frame together.
constexpr std::size_t chunked_frame_bytes(std::size_t frame_size) {
  return chunk_count(frame_size) * kChunkHeader + frame_size;
}
std::size_t write_frame_datagram(std::span<std::uint8_t> out, std::span<const std::uint8_t> frame);
std::size_t write_chunk_datagram(std::span<std::uint8_t> out, std::span<const std::uint8_t> frame,
                                 std::uint16_t frame_id, std::size_t index);

// A received Chunk datagram's fields; the payload points into the datagram.
struct ChunkView {
  std::uint16_t frame_id;
  std::uint8_t index;
  std::uint8_t count;
  std::span<const std::uint8_t> payload;
};

// Empty when the datagram is shorter than the 5-byte header. Does not check the type byte.
std::optional<ChunkView> parse_chunk(std::span<const std::uint8_t> datagram);

}  // namespace torvane::protocol
