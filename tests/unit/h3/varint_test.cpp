/*
 * Checks QUIC variable-length integers, where the top two bits of the first byte select a length
 * of 1, 2, 4 or 8 bytes. kCases serves encoding, decoding and truncation alike. Later tests cover
 * padded forms and the two readers built on varints: ByteCursor over one buffer and
 * VarintPairReader across pieces.
 */
#include "transport/h3/varint.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"

namespace torvane::transport::h3 {
namespace {

using test::hex;
using test::to_hex;

// `encoding` must be the shortest form, in hex: varint_size is compared with its byte count.
struct VarintCase {
  std::uint64_t value;
  const char* encoding;
};

// The boundaries of each length, and the examples of RFC 9000 §A.1.
constexpr VarintCase kCases[] = {
    {0, "00"},
    {37, "25"},
    {63, "3f"},
    {64, "4040"},
    {15293, "7bbd"},
    {16383, "7fff"},
    {16384, "80004000"},
    {494878333, "9d7f3e7d"},
    {(1u << 30) - 1, "bfffffff"},
    {1u << 30, "c000000040000000"},
    {151288809941952652, "c2197c5eff14e88c"},
    {kMaxVarint, "ffffffffffffffff"},
};

TEST(Varint, EncodesShortestForm) {
  for (const VarintCase& c : kCases) {
    EXPECT_EQ(to_hex(encode_varint(c.value)), c.encoding) << c.value;
    EXPECT_EQ(varint_size(c.value), hex(c.encoding).size()) << c.value;
  }
}

TEST(Varint, DecodesEveryCaseAndReportsItsLength) {
  for (const VarintCase& c : kCases) {
    Bytes bytes = hex(c.encoding);
    bytes.push_back(0xaa);  // a following byte must stay unread
    auto read = read_varint(bytes);
    ASSERT_TRUE(read) << c.encoding;
    EXPECT_EQ(read->value, c.value);
    EXPECT_EQ(read->length, bytes.size() - 1);
  }
}

TEST(Varint, NeedsMoreWhenTruncated) {
  for (const VarintCase& c : kCases) {
    const Bytes bytes = hex(c.encoding);
    // A cut of 0 covers empty input; no shorter prefix of an encoding may read as a complete
    // value.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_FALSE(read_varint(ByteSpan(bytes).first(cut))) << c.encoding << " cut " << cut;
    }
  }
}

TEST(Varint, AcceptsNonShortestEncodings) {
  auto read = read_varint(hex("c000000000000025"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, 37u);
  EXPECT_EQ(read->length, 8u);
}

TEST(Varint, ForcedLengthPadsOrRefuses) {
  Bytes out;
  // 37 in two bytes is 0x4000 + 0x25 = 4025; 63 in eight is c0, six zero bytes and 3f.
  EXPECT_TRUE(append_varint(out, 37, 2));
  EXPECT_TRUE(append_varint(out, 63, 8));
  EXPECT_EQ(to_hex(out), "4025c00000000000003f");

  // 64 exceeds the 6 bits of one byte, 1 << 30 the 30 bits of four, and kMaxVarint + 1 the 62 bits
  // of eight; 3 is not a varint length. A refused call must write nothing.
  Bytes untouched;
  EXPECT_FALSE(append_varint(untouched, 64, 1));
  EXPECT_FALSE(append_varint(untouched, 1u << 30, 4));
  EXPECT_FALSE(append_varint(untouched, kMaxVarint + 1, 8));
  EXPECT_FALSE(append_varint(untouched, 1, 3));
  EXPECT_TRUE(untouched.empty());
}

TEST(ByteCursor, ReadsVarintsAndRunsAndFailsWithoutConsuming) {
  const Bytes bytes = hex("25 4040 aabbcc");
  ByteCursor cursor(bytes);
  EXPECT_EQ(cursor.read_varint(), 37u);
  EXPECT_EQ(cursor.read_varint(), 64u);
  // Three bytes are left, so asking for four fails. It must leave the cursor in place, or the read
  // of three below would fail too.
  EXPECT_FALSE(cursor.read_bytes(4));
  auto run = cursor.read_bytes(3);
  ASSERT_TRUE(run);
  EXPECT_EQ(to_hex(*run), "aabbcc");
  EXPECT_TRUE(cursor.empty());
  EXPECT_FALSE(cursor.read_varint());
}

TEST(VarintPairReader, CollectsAcrossSingleBytesWithoutOverreading) {
  const Bytes bytes = hex("c000000000000021 80010000 ee");
  VarintPairReader reader;
  std::size_t fed = 0;
  ByteSpan piece;
  while (true) {
    piece = ByteSpan(bytes).subspan(fed, 1);
    ++fed;
    if (reader.collect(piece)) break;
    EXPECT_TRUE(piece.empty());
  }
  // The pair takes 8 + 4 = 12 bytes, so collect has to report completion on the twelfth, before ee
  // is fed.
  EXPECT_EQ(fed, 12u);
  EXPECT_EQ(reader.first(), 0x21u);
  EXPECT_EQ(reader.second(), 0x10000u);
}

}  // namespace
}  // namespace torvane::transport::h3
