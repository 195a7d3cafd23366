#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace torvane::protocol {

using Bytes = std::vector<std::uint8_t>;

// The first byte of every datagram payload, in both directions.
enum class MessageType : std::uint8_t { Control = 0, Frame = 1, Chunk = 2 };

inline constexpr std::size_t kMaxWholeFrame = 950;  // larger frames travel as chunks
inline constexpr std::size_t kChunkPayload = 900;   // bytes of frame per chunk
inline constexpr std::size_t kChunkHeader = 5;      // type, frame id (2), index, count
inline constexpr std::size_t kMaxChunks = 255;      // the 8-bit index and count fields
inline constexpr std::size_t kMaxFrame = kMaxChunks * kChunkPayload;  // 229,500 bytes

}  // namespace torvane::protocol
