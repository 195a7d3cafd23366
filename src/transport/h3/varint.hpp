#pragma once

// QUIC variable-length integers: 1, 2, 4 or 8 bytes, the top two bits of the first byte giving
// the length. Every HTTP/3 frame header, setting, capsule header and datagram prefix uses them.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "transport/h3/error.hpp"

namespace torvane::transport::h3 {

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

// The shortest encoding's length: 1, 2, 4 or 8. Precondition: value <= kMaxVarint.
constexpr std::size_t varint_size(std::uint64_t value) {
  if (value < (1u << 6)) return 1;
  if (value < (1u << 14)) return 2;
  if (value < (1u << 30)) return 4;
  return 8;
}

// The encoding length announced by an encoding's first byte.
constexpr std::size_t varint_length_from_first_byte(std::uint8_t first) {
  return std::size_t{1} << (first >> 6);
}

// Appends the shortest encoding. Precondition: value <= kMaxVarint (values come from our own
// sizes, stream ids and codepoints, never unchecked from the network).
void append_varint(Bytes& out, std::uint64_t value);

// Appends `value` in exactly `length` bytes (1, 2, 4 or 8), e.g. to reserve room for a length
// written later. Returns false and appends nothing when the value does not fit or the length is
// not one of the four.
[[nodiscard]] bool append_varint(Bytes& out, std::uint64_t value, std::size_t length);

Bytes encode_varint(std::uint64_t value);

struct VarintRead {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes consumed
};

// The varint at the front of `bytes`, or nullopt when `bytes` ends before the encoding does.
// Every complete encoding is valid (non-shortest forms included), so "need more" is the only
// failure.
std::optional<VarintRead> read_varint(ByteSpan bytes);

// Reads varints and byte runs from the front of a complete buffer, such as a frame or capsule
// payload. A read that would run past the end fails and consumes nothing.
class ByteCursor {
 public:
  explicit ByteCursor(ByteSpan bytes) : rest_(bytes) {}

  std::optional<std::uint64_t> read_varint();
  std::optional<ByteSpan> read_bytes(std::size_t count);

  ByteSpan rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  ByteSpan rest_;
};

// Collects the two varints that start every frame and capsule (type, then length) from bytes
// that may arrive one at a time, taking no byte beyond the second varint.
class VarintPairReader {
 public:
  // Takes bytes from the front of `input`; true once both varints are complete.
  bool collect(ByteSpan& input);

  std::uint64_t first() const { return first_; }
  std::uint64_t second() const { return second_; }
  // Nothing collected yet: the reader stands at a boundary.
  bool empty() const { return bytes_.empty(); }
  void reset() { bytes_.clear(); }

 private:
  std::size_t bytes_needed() const;

  Bytes bytes_;  // at most 16
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
};

}  // namespace torvane::transport::h3
