#include "transport/h3/datagram.hpp"

#include "transport/h3/varint.hpp"

namespace torvane::transport::h3 {

std::size_t datagram_prefix_size(std::uint64_t session_stream_id) {
  return varint_size(session_stream_id / 4);
}

void append_datagram_prefix(Bytes& out, std::uint64_t session_stream_id) {
  append_varint(out, session_stream_id / 4);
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
  return DatagramView{quarter->value, datagram.subspan(quarter->length)};
}

}  // namespace torvane::transport::h3
