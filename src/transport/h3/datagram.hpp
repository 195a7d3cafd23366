#pragma once

// HTTP datagrams (RFC 9297): a QUIC DATAGRAM payload is varint(session stream id / 4), the
// "quarter stream id", followed by the WebTransport payload.

#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/h3/error.hpp"
#include "util/result.hpp"

namespace torvane::transport::h3 {

// Quarter ids above this would name a stream id beyond the varint range.
inline constexpr std::uint64_t kMaxQuarterStreamId = (std::uint64_t{1} << 60) - 1;

// Bytes the prefix takes for a session on `session_stream_id` (1 for stream 0).
std::size_t datagram_prefix_size(std::uint64_t session_stream_id);

// Appends the prefix for the session whose CONNECT stream is `session_stream_id` (a client bidi
// stream id, so a multiple of 4).
void append_datagram_prefix(Bytes& out, std::uint64_t session_stream_id);

// Writes the prefix into the last bytes of `headroom` (the bytes right in front of a payload), so
// that the payload need not be copied behind it. Returns the prefix's size, or 0 (and writes
// nothing) when the headroom is too small.
std::size_t write_datagram_prefix(std::span<std::uint8_t> headroom,
                                  std::uint64_t session_stream_id);

// Prefix and payload, ready for the QUIC DATAGRAM frame.
Bytes encode_datagram(std::uint64_t session_stream_id, ByteSpan payload);

struct DatagramView {
  std::uint64_t quarter_stream_id = 0;
  ByteSpan payload;  // a view into the decoded bytes

  std::uint64_t session_stream_id() const { return quarter_stream_id * 4; }
};

// Splits a received QUIC DATAGRAM payload. An empty one or a quarter id beyond the stream id
// range is an error (H3_DATAGRAM_ERROR); a quarter id of no known session is for the caller to
// drop.
Result<DatagramView> decode_datagram(ByteSpan datagram);

}  // namespace torvane::transport::h3
