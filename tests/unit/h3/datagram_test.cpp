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
  EXPECT_EQ(to_hex(encode_datagram(4, payload)), "01010203ff");
  EXPECT_EQ(to_hex(encode_datagram(256, payload)), "4040010203ff");
  EXPECT_EQ(datagram_prefix_size(0), 1u);
  EXPECT_EQ(datagram_prefix_size(252), 1u);
  EXPECT_EQ(datagram_prefix_size(256), 2u);
  EXPECT_EQ(to_hex(encode_datagram(8, {})), "02");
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
  EXPECT_TRUE(empty_payload->payload.empty());
}

TEST(Datagram, RoundTripsLargeStreamIds) {
  const std::uint64_t stream_id = (std::uint64_t{1} << 62) - 4;
  auto view = decode_datagram(encode_datagram(stream_id, hex("07")));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->session_stream_id(), stream_id);
}

TEST(Datagram, RefusesUnparsablePrefixes) {
  EXPECT_FALSE(decode_datagram({}));
  EXPECT_FALSE(decode_datagram(hex("40")));
  EXPECT_FALSE(decode_datagram(hex("c0000000")));
  // A quarter id of 2^60 would be stream 2^62, beyond the varint range.
  EXPECT_FALSE(decode_datagram(hex("d000000000000000")));
  EXPECT_TRUE(decode_datagram(hex("cfffffffffffffff")));
}

}  // namespace
}  // namespace torvane::transport::h3
