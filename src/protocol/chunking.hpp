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
