/*
 * Checks how an HTTP/3 datagram is tied to its session: a varint holding the stream id divided by
 * four, followed by the payload. The prefix is written in two ways, into a new buffer or into room
 * left before a payload, and both must give the same bytes. Decoding returns a view into the
 * datagram.
 */
#include "transport/h3/datagram.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"

namespace torvane::transport::h3 {
namespace {

using test::hex;
using test::to_hex;

TEST(Datagram, PrefixIsTheQuarterStreamId) {
  const Bytes payload = hex("010203ff");
  EXPECT_EQ(to_hex(encode_datagram(0, payload)), "00010203ff");
  // 4 / 4 = 1 gives 01. 252 / 4 = 63 is the last id that fits one byte; 256 / 4 = 64 needs two,
  // 4040.
  EXPECT_EQ(to_hex(encode_datagram(4, payload)), "01010203ff");
  EXPECT_EQ(to_hex(encode_datagram(256, payload)), "4040010203ff");
  EXPECT_EQ(datagram_prefix_size(0), 1u);
  EXPECT_EQ(datagram_prefix_size(252), 1u);
  EXPECT_EQ(datagram_prefix_size(256), 2u);
  EXPECT_EQ(to_hex(encode_datagram(8, {})), "02");
}

// Written in front of a payload in place, the prefix is the same bytes encode_datagram puts there.
TEST(Datagram, PrefixWrittenIntoHeadroomMatchesTheEncodedOne) {
  const Bytes payload = hex("0a0b");
  // The ids give prefixes of 1, 1, 2, 4, 8 and 8 bytes, so each varint width is covered and 8
  // bytes of headroom suffice.
  for (const std::uint64_t stream_id :
       {std::uint64_t{0}, std::uint64_t{252}, std::uint64_t{256}, std::uint64_t{4} << 14,
        std::uint64_t{4} << 30, kMaxQuarterStreamId * 4}) {
    SCOPED_TRACE(stream_id);
    Bytes buffer(8 + payload.size(), 0xee);
    std::copy(payload.begin(), payload.end(), buffer.begin() + 8);
    // The prefix is set against the end of the headroom, so it runs straight into the payload at
    // offset 8.
    const std::size_t written = write_datagram_prefix(std::span(buffer).first(8), stream_id);
    ASSERT_EQ(written, datagram_prefix_size(stream_id));
    EXPECT_EQ(Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(8 - written), buffer.end()),
              encode_datagram(stream_id, payload));
    // A prefix of 8 fills the headroom, and 7 - written would wrap around.
    if (written < 8) {
      EXPECT_EQ(buffer[7 - written], 0xee);  // nothing written before the prefix
    }
  }
  // Too little headroom: nothing is written.
  Bytes small(1, 0xee);
  EXPECT_EQ(write_datagram_prefix(small, 256), 0u);
  EXPECT_EQ(small[0], 0xee);
}

TEST(Datagram, DecodesQuarterIdAndPayloadView) {
  const Bytes datagram = hex("01 aabb");
  auto view = decode_datagram(datagram);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->quarter_stream_id, 1u);
  EXPECT_EQ(view->session_stream_id(), 4u);
  EXPECT_EQ(view->payload.data(), datagram.data() + 1);
  EXPECT_EQ(to_hex(view->payload), "aabb");

  auto empty_payload = decode_datagram(hex("00"));
  ASSERT_TRUE(empty_payload);
  // Only the size is looked at, since the decoded temporary is gone by now.
  EXPECT_TRUE(empty_payload->payload.empty());
}

TEST(Datagram, RoundTripsLargeStreamIds) {
  // The highest id that works: its quarter is 2^60 - 1.
  const std::uint64_t stream_id = (std::uint64_t{1} << 62) - 4;
  auto view = decode_datagram(encode_datagram(stream_id, hex("07")));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->session_stream_id(), stream_id);
}

TEST(Datagram, RefusesUnparsablePrefixes) {
  EXPECT_FALSE(decode_datagram({}));
  // 40 starts a two-byte varint and c0 an eight-byte one; both are cut short.
  EXPECT_FALSE(decode_datagram(hex("40")));
  EXPECT_FALSE(decode_datagram(hex("c0000000")));
  // A quarter id of 2^60 would be stream 2^62, beyond the varint range.
  EXPECT_FALSE(decode_datagram(hex("d000000000000000")));
  EXPECT_TRUE(decode_datagram(hex("cfffffffffffffff")));
}

}  // namespace
}  // namespace torvane::transport::h3
