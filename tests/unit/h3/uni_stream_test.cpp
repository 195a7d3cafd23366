/*
 * Follows a peer's unidirectional streams from raw bytes to events, at two levels. UniStreamReader
 * handles one stream: it reads the type varint, then parses control frames, discards QPACK bytes,
 * or reports an unknown type once and ignores the rest. PeerUniStreams takes deliveries tagged
 * with a stream id and keeps what belongs to the connection: the settings, the GOAWAY id and which
 * critical streams have been seen. Protocol violations arrive as an H3Error among the returned
 * events, and a reader that has failed yields nothing more.
 */
#include "transport/h3/uni_stream.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"
#include "transport/h3/peer_streams.hpp"

namespace torvane::transport::h3 {
namespace {

using test::concat;
using test::hex;

// Chromium's control stream: SETTINGS with a GREASE pair, then a GREASE frame.
const Bytes kChromiumControl = concat({
    hex("00"),
    hex("04 29 01 80010000 06 80004000 07 4064 33 01 80ffd277 01 ab603742 01"),
    hex("c0000000a3b1c2d5 c000000012345678"),
    hex("c00000001d53fb2b 03 616263"),
});

// Single-byte deliveries split multi-byte varints and payloads across calls, so the reader has to
// keep partial input itself. No end of stream is signalled.
std::vector<UniStreamEvent> feed_bytewise(UniStreamReader& reader, ByteSpan bytes) {
  std::vector<UniStreamEvent> events;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (auto& event : reader.feed(bytes.subspan(i, 1))) events.push_back(std::move(event));
  }
  return events;
}

// An error can follow valid events such as SettingsReceived, so the whole list is searched. The
// pointer refers into `events` and must not outlive that vector.
const H3Error* error_in(const std::vector<UniStreamEvent>& events) {
  for (const auto& event : events) {
    if (auto* error = std::get_if<H3Error>(&event)) return error;
  }
  return nullptr;
}

TEST(UniStreamReader, ReadsChromiumControlStreamOneByteAtATime) {
  // The SETTINGS frame's length byte must match its payload.
  ASSERT_EQ(kChromiumControl[2], 0x29);
  UniStreamReader reader;
  auto events = feed_bytewise(reader, kChromiumControl);
  EXPECT_EQ(reader.kind(), UniStreamKind::kControl);
  // The trailing GREASE frame is skipped without an event, which leaves SETTINGS as the single
  // one.
  ASSERT_EQ(events.size(), 1u);
  auto* settings = std::get_if<SettingsReceived>(&events[0]);
  ASSERT_NE(settings, nullptr);
  // 80010000 is the four-byte varint for 0x10000, and 4064 the two-byte one for 0x64.
  EXPECT_EQ(settings->settings.find(setting_id::kQpackMaxTableCapacity), 65536u);
  EXPECT_EQ(settings->settings.find(setting_id::kQpackBlockedStreams), 100u);
  EXPECT_TRUE(check_client_settings(settings->settings));
}

// "04 00" is an empty SETTINGS, enough to permit GOAWAY after it. A later GOAWAY may lower the id,
// here from 8 to 4; raising it is an id error, as a row in the next test shows.
TEST(UniStreamReader, ReportsGoawayAfterSettings) {
  UniStreamReader reader;
  auto events = reader.feed(hex("00 04 00 07 01 08 07 01 04"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<SettingsReceived>(events[0]));
  EXPECT_EQ(std::get<GoawayReceived>(events[1]).id, 8u);
  EXPECT_EQ(std::get<GoawayReceived>(events[2]).id, 4u);
}

TEST(UniStreamReader, ControlStreamErrors) {
  struct Case {
    const char* bytes;
    bool fin;
    std::uint64_t code;
  };
  // SETTINGS must come first, so even a GREASE frame ahead of it is an error, and it may come just
  // once. In "07 02 0800" the id 08 takes one byte and the leftover byte makes the frame
  // malformed. FIN is an error on control and QPACK streams alike.
  const Case cases[] = {
      {"00 07 01 00", false, error_code::kMissingSettings},         // GOAWAY first
      {"00 21 00 04 00", false, error_code::kMissingSettings},      // GREASE first
      {"00 00 00", false, error_code::kMissingSettings},            // DATA first
      {"00 04 00 04 00", false, error_code::kFrameUnexpected},      // second SETTINGS
      {"00 04 00 00 01 00", false, error_code::kFrameUnexpected},   // DATA
      {"00 04 00 01 01 d9", false, error_code::kFrameUnexpected},   // HEADERS
      {"00 04 04 33 01 33 01", false, error_code::kSettingsError},  // duplicate id
      {"00 04 02 02 00", false, error_code::kSettingsError},        // reserved id
      {"00 04 00 07 02 0800", false, error_code::kFrameError},      // GOAWAY too long
      {"00 04 00 07 00", false, error_code::kFrameError},           // GOAWAY empty
      {"00 04 00 07 01 04 07 01 08", false, error_code::kIdError},  // GOAWAY id grew
      {"00 04 00", true, error_code::kClosedCriticalStream},        // FIN
      {"02", true, error_code::kClosedCriticalStream},
      {"03 0102", true, error_code::kClosedCriticalStream},
      {"01 00", false, error_code::kStreamCreationError},  // push stream
  };
  for (const Case& c : cases) {
    UniStreamReader reader;
    auto events = reader.feed(hex(c.bytes), c.fin);
    const H3Error* error = error_in(events);
    ASSERT_NE(error, nullptr) << c.bytes;
    EXPECT_EQ(error->code, c.code) << c.bytes << ": " << error->text;
    // The failure is permanent: the bytes fed next would be an empty SETTINGS frame, yet they
    // produce no event at all.
    EXPECT_TRUE(reader.failed());
    EXPECT_TRUE(reader.feed(hex("04 00")).empty()) << "nothing after an error";
  }
}

// The length is 0x10001 = 65537, one byte over 64 KiB. No payload follows, so the error comes from
// the header alone.
TEST(UniStreamReader, SettingsFrameTooLargeIsAFrameError) {
  Bytes bytes = hex("00 04 c000000000010001");
  UniStreamReader reader;
  const H3Error* error = nullptr;
  auto events = reader.feed(bytes);
  error = error_in(events);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, error_code::kFrameError);
}

TEST(UniStreamReader, QpackStreamsAreReadAndDiscarded) {
  for (const char* opening : {"02", "03"}) {
    UniStreamReader reader;
    EXPECT_TRUE(reader.feed(hex(opening)).empty());
    // Bytes after the type are taken without events or errors, whatever they would mean as QPACK
    // instructions.
    EXPECT_TRUE(reader.feed(hex("3f e1 1f 00 01")).empty());
    EXPECT_TRUE(is_critical(reader.kind()));
  }
}

TEST(UniStreamReader, UnknownTypesAreReportedOnceWithTheirType) {
  struct Case {
    const char* bytes;
    std::uint64_t type;
  };
  // The type is compared by value, not by encoding: 0x21 padded to eight bytes is still 0x21.
  // Bytes after the type add no second report.
  const Case cases[] = {{"4054 00 01", 0x54}, {"c000000000000021 ff", 0x21}, {"3f", 0x3f}};
  for (const Case& c : cases) {
    UniStreamReader reader;
    auto events = feed_bytewise(reader, hex(c.bytes));
    ASSERT_EQ(events.size(), 1u) << c.bytes;
    EXPECT_EQ(std::get<UnknownStreamType>(events[0]).type, c.type);
    EXPECT_TRUE(reader.feed(hex("0000"), true).empty()) << "ending it is fine";
  }
}

TEST(PeerUniStreams, RemembersSettingsAndGoaway) {
  PeerUniStreams streams;
  EXPECT_FALSE(streams.settings());
  // SETTINGS announces two payload bytes and one arrives, so there is no event yet. Data on stream
  // 7 must not disturb the partial frame on stream 3; the later 01 completes 0x33 = 1, and 07 01
  // 10 is a GOAWAY with id 16.
  auto events = streams.on_stream_data(3, hex("00 04 02 33"), false);
  EXPECT_TRUE(events.empty());
  streams.on_stream_data(7, hex("02"), false);
  events = streams.on_stream_data(3, hex("01 07 01 10"), false);
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(streams.settings());
  EXPECT_EQ(streams.settings()->find(setting_id::kH3Datagram), 1u);
  EXPECT_EQ(streams.goaway_id(), 16u);
}

TEST(PeerUniStreams, RefusesSecondCriticalStreamOfATypeAndCriticalResets) {
  PeerUniStreams streams;
  EXPECT_EQ(streams.on_stream_data(3, hex("00 04 00"), false).size(), 1u);
  // Stream 3 is already the control stream, so the type byte alone is enough to refuse this one.
  auto events = streams.on_stream_data(7, hex("00"), false);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<H3Error>(events[0]).code, error_code::kStreamCreationError);
  // Nothing more is read from the refused stream: its SETTINGS do not replace the real ones.
  EXPECT_TRUE(streams.on_stream_data(7, hex("04 02 33 01"), false).empty());
  ASSERT_TRUE(streams.settings());
  // The real SETTINGS was empty and the refused stream carried 0x33 = 1, so finding that id would
  // reveal a replacement.
  EXPECT_FALSE(streams.settings()->find(setting_id::kH3Datagram));

  // The same rule holds for QPACK decoder streams, type 03, here on the client-initiated ids 2 and
  // 6.
  PeerUniStreams others;
  EXPECT_TRUE(others.on_stream_data(2, hex("03"), false).empty());
  events = others.on_stream_data(6, hex("03"), false);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<H3Error>(events[0]).code, error_code::kStreamCreationError);

  // Resetting a critical stream counts as closing it and gives the same code as a FIN.
  events = others.on_stream_reset(2);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<H3Error>(events[0]).code, error_code::kClosedCriticalStream);
}

TEST(PeerUniStreams, UnknownStreamsMayEndOrResetFreely) {
  PeerUniStreams streams;
  auto events = streams.on_stream_data(10, hex("4054 00"), false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<UnknownStreamType>(events[0]));
  EXPECT_TRUE(streams.on_stream_reset(10).empty());
  // Type, data and FIN in a single delivery must still produce the report.
  EXPECT_TRUE(streams.on_stream_data(14, hex("21 00"), true).size() == 1u);
  // The type arrives split across two deliveries of one stream.
  EXPECT_TRUE(streams.on_stream_data(18, hex("40"), false).empty());
  events = streams.on_stream_data(18, hex("54"), false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<UnknownStreamType>(events[0]).type, 0x54u);
}

// A stream we stopped reading (unknown type, refused) may close without its FIN or reset ever
// reaching us: closing it must leave nothing kept for it.
TEST(PeerUniStreams, ClosedStreamsLeaveNothingBehind) {
  PeerUniStreams streams;
  EXPECT_EQ(streams.on_stream_data(3, hex("00 04 00"), false).size(), 1u);
  EXPECT_EQ(streams.on_stream_data(7, hex("4054"), false).size(), 1u);  // not read any further
  EXPECT_FALSE(streams.on_stream_data(11, hex("00"), false).empty());   // a second control stream
  // The two streams no longer read still count, because their entries stay until on_stream_closed.
  EXPECT_EQ(streams.tracked_streams(), 3u);
  streams.on_stream_closed(7);
  streams.on_stream_closed(11);
  EXPECT_EQ(streams.tracked_streams(), 1u);
  streams.on_stream_closed(3);
  EXPECT_EQ(streams.tracked_streams(), 0u);
  // The connection still knows it had a control stream: another one is refused.
  auto events = streams.on_stream_data(15, hex("00"), false);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<H3Error>(events[0]).code, error_code::kStreamCreationError);
  // The settings outlive the stream that brought them.
  ASSERT_TRUE(streams.settings());
}

}  // namespace
}  // namespace torvane::transport::h3
