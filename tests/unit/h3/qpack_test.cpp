/*
 * Round-trips header lists through the QPACK encoder and decoder, then feeds the decoder
 * hand-written blocks that are cut short, point outside the static table or need a dynamic one.
 * The free functions handle a single block, while QpackEncoder and QpackDecoder objects are reused
 * over several and must let no block affect the next.
 */
#include "transport/h3/qpack.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"
#include "chromium_request.hpp"

namespace torvane::transport::h3 {
namespace {

using test::hex;
using test::kChromiumRequest;
using test::to_hex;

TEST(Qpack, RoundTripsFieldsInOrder) {
  auto block = encode_header_block(kChromiumRequest);
  ASSERT_TRUE(block) << block.error().text;
  // Capacity 0: Required Insert Count 0 and Base 0.
  EXPECT_EQ(to_hex(ByteSpan(block.value()).first(2)), "0000");
  auto fields = decode_header_block(block.value());
  ASSERT_TRUE(fields) << fields.error().text;
  EXPECT_EQ(fields.value(), kChromiumRequest);
}

// After the two prefix bytes, 0xd9 is 0xc0 + 25: an indexed field line with the static-table bit
// set. The second call passes another first argument and must still give the same bytes.
TEST(Qpack, EncoderIsDeterministicAndUsesTheStaticTable) {
  auto encoder = QpackEncoder::create();
  ASSERT_TRUE(encoder);
  const HeaderList status = {{":status", "200"}};
  auto first = encoder->encode(0, status);
  auto second = encoder->encode(4, status);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(to_hex(first.value()), "0000d9");  // :status 200 is static entry 25
  EXPECT_EQ(first.value(), second.value());
}

TEST(Qpack, DecoderReusableAcrossBlocks) {
  auto decoder = QpackDecoder::create();
  ASSERT_TRUE(decoder);
  for (int i = 0; i < 3; ++i) {
    auto fields = decoder->decode(4 * i, hex("0000d9"));
    ASSERT_TRUE(fields) << fields.error().text;
    EXPECT_EQ(fields.value(), (HeaderList{{":status", "200"}}));
  }
}

TEST(Qpack, DecoderReadsGoodBlocksAfterABrokenOne) {
  auto decoder = QpackDecoder::create();
  ASSERT_TRUE(decoder);
  // An empty block lacks even its prefix; a dynamic-table reference is refused too.
  for (const char* broken : {"", "0100d9"}) {
    EXPECT_FALSE(decoder->decode(0, hex(broken))) << broken;
    auto fields = decoder->decode(4, hex("0000d9"));
    ASSERT_TRUE(fields) << broken << ": " << fields.error().text;
    EXPECT_EQ(fields.value(), (HeaderList{{":status", "200"}}));
  }
}

// Name and value are 21 + 16 = 37 bytes, and the block must stay below that even with its prefix
// and length bytes.
TEST(Qpack, DecodesHuffmanStrings) {
  const HeaderList fields = {{"x-long-lowercase-name", "aaaaaaaaaaaaaaaa"}};
  auto block = encode_header_block(fields);
  ASSERT_TRUE(block);
  // Shorter than the two strings themselves: the encoder chose Huffman coding.
  EXPECT_LT(block->size(), fields[0].name.size() + fields[0].value.size());
  auto decoded = decode_header_block(block.value());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.value(), fields);
}

TEST(Qpack, RefusesBrokenBlocks) {
  struct Case {
    const char* block;
    const char* why;
  };
  // 0x51 is a literal whose name is static entry 1, :path, so a value must follow; 05 then
  // promises five bytes where one is left. In the ff row the index overflows its six-bit prefix
  // and runs over ten more bytes, far past the last static entry, 98.
  const Case cases[] = {
      {"", "empty"},
      {"00", "prefix cut"},
      {"0000 51", "name reference without value"},
      {"0000 51 05 2f", "value cut"},
      {"0200 80", "refers to the dynamic table"},
      {"0000 ff ff ff ff ff ff ff ff ff ff 01", "static index out of range"},
  };
  for (const Case& c : cases) {
    auto fields = decode_header_block(hex(c.block));
    EXPECT_FALSE(fields) << c.why;
  }
}

// A field counts as name + value + 32, here 5 + 2000 + 32 = 2037. A limit of 2037 passes and 2036
// fails, so the bound is inclusive.
TEST(Qpack, BoundsTheHeaderList) {
  const HeaderList big = {{"x-big", std::string(2000, 'a')}};
  auto block = encode_header_block(big);
  ASSERT_TRUE(block);
  EXPECT_TRUE(decode_header_block(block.value(), 0, 2000 + 5 + 32));
  auto refused = decode_header_block(block.value(), 0, 2000 + 5 + 31);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("larger than"), std::string::npos);
}

}  // namespace
}  // namespace torvane::transport::h3
