/*
 * Writes and reads variable-length integers, and offers two readers on top: a cursor over a
 * complete buffer, and a collector for a type and length pair that arrives in pieces. Both readers
 * end in the same free read_varint, so the decoding rule stands in one place.
 */
#include "transport/h3/varint.hpp"

#include <algorithm>
#include <cassert>

namespace torvane::transport::h3 {
namespace {

std::uint8_t length_bits(std::size_t length) {
  switch (length) {
    case 1:
      return 0x00;
    case 2:
      return 0x40;
    case 4:
      return 0x80;
    default:
      return 0xc0;
  }
}

// The value must leave the top two bits of its first byte clear, as the length bits are ORed into
// them. 0x1234 in two bytes becomes 52 34, since 0x12 | 0x40 is 0x52.
void write_big_endian(Bytes& out, std::uint64_t value, std::size_t length) {
  for (std::size_t i = length; i-- > 0;) {
    auto byte = static_cast<std::uint8_t>(value >> (8 * i));
    if (i == length - 1) byte |= length_bits(length);
    out.push_back(byte);
  }
}

}  // namespace

void append_varint(Bytes& out, std::uint64_t value) {
  assert(value <= kMaxVarint);
  write_big_endian(out, value, varint_size(value));
}

bool append_varint(Bytes& out, std::uint64_t value, std::size_t length) {
  if (length != 1 && length != 2 && length != 4 && length != 8) return false;
  // The range test comes first because varint_size requires a value within kMaxVarint. Longer
  // forms are allowed: 5 in four bytes is 80 00 00 05, but 64 in one byte is refused.
  if (value > kMaxVarint || varint_size(value) > length) return false;
  write_big_endian(out, value, length);
  return true;
}

Bytes encode_varint(std::uint64_t value) {
  Bytes out;
  append_varint(out, value);
  return out;
}

std::optional<VarintRead> read_varint(ByteSpan bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::size_t length = varint_length_from_first_byte(bytes[0]);
  if (bytes.size() < length) return std::nullopt;
  std::uint64_t value = bytes[0] & 0x3f;
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | bytes[i];
  return VarintRead{value, length};
}

std::optional<std::uint64_t> ByteCursor::read_varint() {
  // The h3:: prefix is needed: the member of the same name would otherwise hide the free function.
  auto read = h3::read_varint(rest_);
  if (!read) return std::nullopt;
  rest_ = rest_.subspan(read->length);
  return read->value;
}

std::optional<ByteSpan> ByteCursor::read_bytes(std::size_t count) {
  if (count > rest_.size()) return std::nullopt;
  ByteSpan taken = rest_.first(count);
  rest_ = rest_.subspan(count);
  return taken;
}

// Counts only what is certain so far. After 40 54 the answer is 1, the second varint's first byte;
// if that is 80, the total is 2 + 4 and 3 are still missing.
std::size_t VarintPairReader::bytes_needed() const {
  if (bytes_.empty()) return 1;
  const std::size_t first_length = varint_length_from_first_byte(bytes_[0]);
  if (bytes_.size() < first_length) return first_length - bytes_.size();
  if (bytes_.size() == first_length) return 1;
  return first_length + varint_length_from_first_byte(bytes_[first_length]) - bytes_.size();
}

bool VarintPairReader::collect(ByteSpan& input) {
  std::size_t needed = bytes_needed();
  while (needed > 0 && !input.empty()) {
    const std::size_t take = std::min(needed, input.size());
    bytes_.insert(bytes_.end(), input.begin(), input.begin() + take);
    input = input.subspan(take);
    // Reaching the second varint's first byte reveals its length, so the need can rise again from
    // 0 to more bytes.
    needed = bytes_needed();
  }
  if (needed > 0) return false;
  // Both reads succeed because the pair is complete. The bytes stay until reset(); calling again
  // before that consumes nothing and yields the same pair.
  ByteCursor cursor(bytes_);
  first_ = *cursor.read_varint();
  second_ = *cursor.read_varint();
  return true;
}

}  // namespace torvane::transport::h3
