/*
 * Exercises the frame layer: encoding headers, recognising GREASE codepoints and the incremental
 * FrameReader. A call to next consumes bytes from the front of the span it is given and yields a
 * frame item, nothing when it needs more input, or an error. read_all drives that loop over input
 * cut into pieces and flattens the items into Seen records, so one expected list serves every
 * piece size. Other tests call next directly to watch views, skipping and failure between calls.
 */
#include "transport/h3/frames.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"

namespace torvane::transport::h3 {
namespace {

using test::concat;
using test::hex;
using test::to_hex;

// What a reader produced, flattened for comparison: DATA pieces joined per frame.
struct Seen {
  FrameItem::Kind kind;
  std::uint64_t type;
  std::string payload_hex;
  bool operator==(const Seen&) const = default;
};

// GoogleTest prints Seen values through this when a comparison fails. Kind and type appear as
// numbers, so the SETTINGS entry ends in "/4/01000700".
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << static_cast<int>(seen.kind) << "/" << seen.type << "/" << seen.payload_hex;
}

// Feeds `bytes` in pieces of `step` bytes and collects what comes out.
Result<std::vector<Seen>> read_all(ByteSpan bytes, std::size_t step,
                                   std::size_t max_payload = kDefaultMaxFramePayload) {
  FrameReader reader(max_payload);
  std::vector<Seen> seen;
  std::string data_so_far;
  for (std::size_t offset = 0; offset < bytes.size(); offset += step) {
    ByteSpan piece = bytes.subspan(offset, std::min(step, bytes.size() - offset));
    // One piece can hold several frames, so next is called until it returns no item. It advances
    // `piece` through a reference, which is what moves the loop forward.
    while (true) {
      auto item = reader.next(piece);
      if (!item) return item.error();
      if (!item.value()) break;
      const FrameItem& got = *item.value();
      if (got.kind == FrameItem::Kind::kData) {
        // A DATA payload may come in several items; they become one entry when ends_frame is set.
        // An empty DATA frame also yields such an item, hence an entry with an empty payload.
        data_so_far += to_hex(got.payload);
        if (got.ends_frame) {
          seen.push_back({got.kind, got.type, data_so_far});
          data_so_far.clear();
        }
      } else {
        seen.push_back({got.kind, got.type, to_hex(got.payload)});
      }
    }
    // When the reader asks for more it must have taken the whole piece, even half a header,
    // because the next piece starts after it.
    EXPECT_TRUE(piece.empty());
  }
  // Without this check, input cut inside a frame would pass as a shorter but valid list.
  if (!reader.at_frame_boundary()) return Error{"input ended inside a frame"};
  return seen;
}

TEST(Frames, EncodesHeaderAndPayload) {
  EXPECT_EQ(to_hex(encode_frame(frame_type::kData, hex("6843"))), "00026843");
  Bytes out;
  // 300 is 0x12c, above the one-byte limit of 63, so the length takes two bytes: 0x4000 + 0x12c =
  // 0x412c.
  append_frame_header(out, 0x21, 300);
  EXPECT_EQ(to_hex(out), "21412c");
}

// GREASE values have the form 0x1f * N + 0x21: N = 0 gives 0x21 and N = 1 gives 0x40.
TEST(Frames, GreaseCodepoints) {
  EXPECT_TRUE(is_grease_codepoint(0x21));
  EXPECT_TRUE(is_grease_codepoint(0x40));
  EXPECT_TRUE(is_grease_codepoint(0x1f * 1000 + 0x21));
  EXPECT_FALSE(is_grease_codepoint(0x20));
  EXPECT_FALSE(is_grease_codepoint(0x22));
  EXPECT_FALSE(is_grease_codepoint(0x04));
}

// A control-stream-like sequence: SETTINGS, a GREASE frame with an 8-byte type, an HTTP/2-only
// PING type, an empty unknown frame, GOAWAY, DATA, empty DATA, HEADERS.
const Bytes kMixedStream = concat({
    hex("04 04 0100 0700"),
    hex("c0000000001d53fb 03 aabbcc"),
    hex("06 02 0102"),
    hex("4041 00"),
    hex("07 01 08"),
    hex("00 03 010203"),
    hex("00 00"),
    hex("01 02 d9d9"),
});

const std::vector<Seen> kMixedExpected = {
    {FrameItem::Kind::kFrame, frame_type::kSettings, "01000700"},
    {FrameItem::Kind::kSkipped, 0x1d53fb, ""},
    {FrameItem::Kind::kSkipped, 0x06, ""},
    {FrameItem::Kind::kSkipped, 0x41, ""},
    {FrameItem::Kind::kFrame, frame_type::kGoaway, "08"},
    {FrameItem::Kind::kData, frame_type::kData, "010203"},
    {FrameItem::Kind::kData, frame_type::kData, ""},
    {FrameItem::Kind::kFrame, frame_type::kHeaders, "d9d9"},
};

TEST(FrameReader, SameFramesWhateverThePieceSize) {
  // Step 1 splits the eight-byte type across calls; the last step delivers the whole stream at
  // once.
  for (std::size_t step :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, kMixedStream.size()}) {
    auto seen = read_all(kMixedStream, step);
    ASSERT_TRUE(seen) << seen.error().text;
    EXPECT_EQ(seen.value(), kMixedExpected) << "step " << step;
  }
}

TEST(FrameReader, PassesDataPiecesWithoutBuffering) {
  const Bytes bytes = hex("00 05 0102030405");
  FrameReader reader;
  ByteSpan first = ByteSpan(bytes).first(4);  // header and two payload bytes
  auto item = reader.next(first);
  ASSERT_TRUE(item && item.value());
  EXPECT_EQ(to_hex(item.value()->payload), "0102");
  EXPECT_FALSE(item.value()->ends_frame);
  EXPECT_EQ(item.value()->payload.data(), bytes.data() + 2);  // a view of the input
  EXPECT_FALSE(reader.at_frame_boundary());

  ByteSpan rest = ByteSpan(bytes).subspan(4);
  item = reader.next(rest);
  ASSERT_TRUE(item && item.value());
  EXPECT_EQ(to_hex(item.value()->payload), "030405");
  EXPECT_TRUE(item.value()->ends_frame);
  EXPECT_TRUE(reader.at_frame_boundary());
}

TEST(FrameReader, SkipsHugeUnknownFramesButRefusesHugeControlFrames) {
  // An unknown frame announcing 1 GiB is skipped as its bytes come, never buffered.
  FrameReader reader;
  Bytes huge = hex("21 c000000040000000");
  huge.resize(huge.size() + 100000, 0xee);
  ByteSpan input(huge);
  auto item = reader.next(input);
  ASSERT_TRUE(item && item.value());
  EXPECT_EQ(item.value()->kind, FrameItem::Kind::kSkipped);
  // The skipped item is reported once, when the header is read. This call swallows the 100000
  // bytes at hand and yields nothing, and the reader stays inside the frame.
  item = reader.next(input);
  ASSERT_TRUE(item);
  EXPECT_FALSE(item.value());
  EXPECT_TRUE(input.empty());
  EXPECT_FALSE(reader.at_frame_boundary());

  // Just the header is fed, so the refusal rests on the announced length of 65537, before any
  // payload arrives.
  for (std::uint64_t type : {frame_type::kHeaders, frame_type::kSettings, frame_type::kGoaway}) {
    Bytes header;
    append_frame_header(header, type, 64 * 1024 + 1);
    auto refused = read_all(header, 1);
    ASSERT_FALSE(refused) << type;
    EXPECT_NE(refused.error().text.find("too large"), std::string::npos);
  }
  // The limit is inclusive: 16 announced bytes pass with a maximum of 16.
  Bytes at_limit;
  append_frame_header(at_limit, frame_type::kHeaders, 16);
  at_limit.resize(at_limit.size() + 16);
  EXPECT_TRUE(read_all(at_limit, 5, 16));
}

// A limit of 4 refuses the announced 5. The second input is a complete empty DATA frame, so its
// failure shows that the reader remembers the error.
TEST(FrameReader, ErrorIsFinal) {
  FrameReader reader(4);
  Bytes bytes = hex("01 05");
  ByteSpan input(bytes);
  EXPECT_FALSE(reader.next(input));
  Bytes fine = hex("00 00");
  ByteSpan more(fine);
  EXPECT_FALSE(reader.next(more));
}

}  // namespace
}  // namespace torvane::transport::h3
