/*
 * Puts the session's quarter stream id in front of a datagram payload and takes it off again.
 * Senders can append the prefix to a buffer, write it into headroom before an existing payload, or
 * have both copied into a new buffer.
 */
#include "transport/h3/datagram.hpp"

#include "transport/h3/varint.hpp"

namespace torvane::transport::h3 {

std::size_t datagram_prefix_size(std::uint64_t session_stream_id) {
  return varint_size(session_stream_id / 4);
}

void append_datagram_prefix(Bytes& out, std::uint64_t session_stream_id) {
  append_varint(out, session_stream_id / 4);
}

std::size_t write_datagram_prefix(std::span<std::uint8_t> headroom,
                                  std::uint64_t session_stream_id) {
  const std::uint64_t quarter = session_stream_id / 4;
  const std::size_t length = varint_size(quarter);
  if (headroom.size() < length) return 0;
  // A varint is big-endian with its length (1, 2, 4 or 8 bytes as 0..3) in the top two bits.
  const std::uint64_t length_bits = length == 1 ? 0 : length == 2 ? 1 : length == 4 ? 2 : 3;
  // The prefix is right-aligned so that it touches the payload; unused headroom in front stays as
  // it was.
  std::uint8_t* out = headroom.data() + headroom.size() - length;
  for (std::size_t i = 0; i < length; ++i) {
    out[i] = static_cast<std::uint8_t>(quarter >> (8 * (length - 1 - i)));
  }
  // varint_size leaves the top two bits of the first byte free for the length. Stream 256 gives
  // quarter 64, two bytes 00 40, which become 40 40.
  out[0] = static_cast<std::uint8_t>(out[0] | (length_bits << 6));
  return length;
}

Bytes encode_datagram(std::uint64_t session_stream_id, ByteSpan payload) {
  Bytes out;
  out.reserve(datagram_prefix_size(session_stream_id) + payload.size());
  append_datagram_prefix(out, session_stream_id);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<DatagramView> decode_datagram(ByteSpan datagram) {
  auto quarter = read_varint(datagram);
  if (!quarter) return Error{"HTTP datagram is too short for its quarter stream id"};
  if (quarter->value > kMaxQuarterStreamId) {
    return Error{"HTTP datagram names a stream id beyond the valid range"};
  }
  // The payload may be empty, and it is valid only as long as the caller's datagram bytes.
  return DatagramView{quarter->value, datagram.subspan(quarter->length)};
}

}  // namespace torvane::transport::h3
