/*
 * Checks the capsules of a WebTransport CONNECT stream in both directions: the close and drain
 * encoders against exact bytes, and CapsuleParser against capsule streams cut at different places.
 * Encoded frames reach the parser through data_payload, which takes off the DATA frame header,
 * since the parser reads capsule bytes and not HTTP/3 frames. A parser keeps its place between
 * feeds and appends to the caller's event vector, so a new stream needs a new parser and a cleared
 * vector.
 */
#include "transport/h3/capsules.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"
#include "transport/h3/frames.hpp"

namespace torvane::transport::h3 {
namespace {

using test::concat;
using test::hex;
using test::text_bytes;
using test::to_hex;

// 000768430400000000 reads as DATA type 00, frame length 7, capsule type 6843 (a two-byte varint),
// capsule length 4 and a four-byte code. A reason adds to both lengths: the ten bytes of
// "server-bye" make the capsule 14 (0e) and the frame 2 + 1 + 14 = 17 (11).
TEST(Capsules, CloseFramesAreExact) {
  EXPECT_EQ(to_hex(encode_close_session_frame(0)), "000768430400000000");
  // Chromium's close(7, "bye") and the server's close(42, "server-bye") as seen on the wire.
  EXPECT_EQ(to_hex(encode_close_session_frame(7, "bye")),
            "000a6843070000000762"
            "7965");
  EXPECT_EQ(to_hex(encode_close_session_frame(42, "server-bye")),
            to_hex(hex("00 11 68 43 0e 00 00 00 2a 73 65 72 76 65 72 2d 62 79 65")));
  EXPECT_EQ(to_hex(encode_close_session_frame(0xfffffffe)),
            "00076843"
            "04fffffffe");
}

TEST(Capsules, DrainFrameIsExact) {
  EXPECT_EQ(to_hex(encode_drain_session_frame()), "0005800078ae00");
}

// The payload of the single DATA frame `frame`.
ByteSpan data_payload(const Bytes& frame) {
  FrameReader reader;
  ByteSpan input(frame);
  auto item = reader.next(input);
  EXPECT_TRUE(item && item.value() && item.value()->ends_frame && input.empty());
  // The payload is a view, not a copy, so `frame` has to outlive it.
  return item && item.value() ? item.value()->payload : ByteSpan{};
}

TEST(Capsules, LongCloseMessageIsCutOnACharacterBoundary) {
  // 1023 ASCII bytes, then a 2-byte character that would end at 1025.
  const std::string message = std::string(1023, 'a') + "\xc3\xa9" + "tail";
  // 1023 + 2 passes the 1024-byte limit, so the whole character goes and the tail with it; half a
  // character would be invalid UTF-8.
  const Bytes frame = encode_close_session_frame(1, message);
  CapsuleParser parser;
  std::vector<CapsuleEvent> events;
  ASSERT_TRUE(parser.feed(data_payload(frame), events));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<SessionClosed>(events[0]).reason, std::string(1023, 'a'));

  const Bytes exact = encode_close_session_frame(1, std::string(1024, 'b'));
  events.clear();
  CapsuleParser again;
  ASSERT_TRUE(again.feed(data_payload(exact), events));
  EXPECT_EQ(std::get<SessionClosed>(events[0]).reason.size(), 1024u);
}

// Chromium's GREASE capsule (random 8-byte type, ~50 bytes), another unknown one, a DATAGRAM
// capsule, a drain, then a close with a reason.
const Bytes kCapsuleStream = concat({
    hex("ca5eaf24abf12a6f 32"),
    Bytes(50, 0x5a),
    hex("4040 03 010203"),
    hex("00 02 0000"),
    hex("800078ae 00"),
    hex("6843 08 00000007"),
    text_bytes("done"),
});

// The stream is 85 bytes long. Splits at 0 and 85 leave one feed empty, which must be accepted
// even after the close.
TEST(CapsuleParser, SameEventsForEverySplitPoint) {
  const std::vector<CapsuleEvent> expected = {SessionDraining{}, SessionClosed{7, "done"}};
  for (std::size_t split = 0; split <= kCapsuleStream.size(); ++split) {
    CapsuleParser parser;
    std::vector<CapsuleEvent> events;
    ASSERT_TRUE(parser.feed(ByteSpan(kCapsuleStream).first(split), events)) << split;
    ASSERT_TRUE(parser.feed(ByteSpan(kCapsuleStream).subspan(split), events)) << split;
    EXPECT_EQ(events, expected) << "split at " << split;
    EXPECT_TRUE(parser.closed());
    EXPECT_TRUE(parser.at_capsule_boundary());
  }
}

TEST(CapsuleParser, OneByteAtATime) {
  CapsuleParser parser;
  std::vector<CapsuleEvent> events;
  for (std::size_t i = 0; i < kCapsuleStream.size(); ++i) {
    ASSERT_TRUE(parser.feed(ByteSpan(kCapsuleStream).subspan(i, 1), events)) << i;
    // The close may show only once the last byte of its reason has come.
    EXPECT_EQ(parser.closed(), i + 1 == kCapsuleStream.size()) << i;
  }
  EXPECT_EQ(events.size(), 2u);
}

TEST(CapsuleParser, SkipsHugeUnknownCapsuleAsItComes) {
  CapsuleParser parser;
  std::vector<CapsuleEvent> events;
  // The length is 2^30 bytes and the loop feeds 16 * 64 KiB = 1 MiB of it, so the parser must
  // still be inside the capsule.
  ASSERT_TRUE(parser.feed(hex("ca5eaf24abf12a6f c000000040000000"), events));
  const Bytes filler(64 * 1024, 0x11);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(parser.feed(filler, events));
  EXPECT_FALSE(parser.at_capsule_boundary());
  EXPECT_TRUE(events.empty());
}

TEST(CapsuleParser, CloseWithoutReasonAndWithUtf8Reason) {
  CapsuleParser parser;
  std::vector<CapsuleEvent> events;
  const Bytes close = concat({hex("6843 09 00000003"), text_bytes("\xc3\xa9t\xc3\xa9")});
  ASSERT_TRUE(parser.feed(close, events));
  EXPECT_EQ(events, (std::vector<CapsuleEvent>{SessionClosed{3, "\xc3\xa9t\xc3\xa9"}}));

  CapsuleParser bare;
  events.clear();
  ASSERT_TRUE(bare.feed(hex("6843 04 00000000"), events));
  EXPECT_EQ(events, (std::vector<CapsuleEvent>{SessionClosed{0, ""}}));
}

TEST(CapsuleParser, RefusesBadCloseCapsulesAndDataAfterClose) {
  struct Case {
    Bytes bytes;
    const char* text_part;
  };
  // 4405 is the two-byte varint for 0x405 = 1029, refused on the announced length alone, as only
  // four body bytes follow.
  const Case cases[] = {
      {hex("6843 03 000000"), "too short"},
      {hex("6843 4405 00000000"), "longer than 1024"},  // 4 + 1025 announced
      {concat({hex("6843 06 00000000"), hex("c328")}), "UTF-8"},
      {concat({hex("6843 07 00000000"), hex("eda080")}), "UTF-8"},  // a surrogate
      {concat({hex("6843 06 00000000"), hex("c0af")}), "UTF-8"},    // overlong
      {concat({hex("6843 04 00000000"), hex("21 00")}), "after the session was closed"},
  };
  for (const Case& c : cases) {
    CapsuleParser parser;
    std::vector<CapsuleEvent> events;
    auto fed = parser.feed(c.bytes, events);
    ASSERT_FALSE(fed) << to_hex(c.bytes);
    EXPECT_NE(fed.error().text.find(c.text_part), std::string::npos) << fed.error().text;
    // 21 00 is a well-formed empty capsule, so what refuses it here is the earlier error.
    EXPECT_FALSE(parser.feed(hex("21 00"), events)) << "errors are final";
  }
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"));
  EXPECT_FALSE(is_valid_utf8("\x80"));
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));
  EXPECT_FALSE(is_valid_utf8("\xe0\x80\x80"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xf8\x88\x80\x80\x80"));
}

}  // namespace
}  // namespace torvane::transport::h3
