/*
 * Pins the opening bytes of our control and QPACK streams, then tests parsing a SETTINGS payload
 * and judging the result. parse_settings_payload turns pairs of id and value varints into a
 * Settings that keeps wire order and unknown ids; check_server_settings and check_client_settings
 * decide whether that peer will do. The check tests build their lists directly through
 * settings_of, so they do not depend on the parser.
 */
#include "transport/h3/settings.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"
#include "transport/h3/frames.hpp"

namespace torvane::transport::h3 {
namespace {

using test::hex;
using test::to_hex;

// 00 is the control stream type, 04 the SETTINGS frame and 0x10 its length: three pairs of 2 bytes
// and two of 5 make 16. Four-byte ids carry the varint length bits, so 0x2b603742 is written
// ab603742.
TEST(Settings, ClientControlStreamBytesAreExact) {
  EXPECT_EQ(to_hex(client_control_stream_opening()),
            to_hex(hex("00 04 10 01 00 07 00 33 01 80 ff d2 77 01 ab 60 37 42 01")));
}

// Compared with the client, the server adds 0x08 = 1 and leaves out 0xffd277: four pairs of 2
// bytes and one of 5 make 0x0d, 13.
TEST(Settings, ServerControlStreamBytesAreExact) {
  EXPECT_EQ(to_hex(server_control_stream_opening()),
            to_hex(hex("00 04 0d 01 00 07 00 08 01 33 01 ab 60 37 42 01")));
}

TEST(Settings, QpackStreamOpenings) {
  EXPECT_EQ(to_hex(qpack_encoder_stream_opening()), "02");
  EXPECT_EQ(to_hex(qpack_decoder_stream_opening()), "03");
}

TEST(Settings, ParsesOurOwnOpeningsBack) {
  const Bytes opening = client_control_stream_opening();
  // Skip the stream type and the frame header: 00 04 10.
  auto settings = parse_settings_payload(ByteSpan(opening).subspan(3));
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(
      settings->entries(),
      (std::vector<Setting>{{0x01, 0}, {0x07, 0}, {0x33, 1}, {0xffd277, 1}, {0x2b603742, 1}}));
  EXPECT_EQ(describe_settings(settings.value()), "0x1=0 0x7=0 0x33=1 0xffd277=1 0x2b603742=1");
}

TEST(Settings, ParsesEightByteValuesAndKeepsUnknownIds) {
  // webtransport-go: 0x33=1, 0x8=1, 0x2b603742=1, 0x2c7cf000=1, 0x14e9cd29=2^62-1; plus GREASE.
  const Bytes payload =
      hex("33 01 08 01 ab603742 01 ac7cf000 01 94e9cd29 ffffffffffffffff c000000000000021 00");
  auto settings = parse_settings_payload(payload);
  ASSERT_TRUE(settings) << settings.error().text;
  // Eight ff bytes leave 62 one-bits once the two length bits are removed: the largest varint
  // there is.
  EXPECT_EQ(settings->find(setting_id::kWtMaxSessionsDraft13), (std::uint64_t{1} << 62) - 1);
  // 0x21 is present with value 0 while 0x06 is absent, and find must tell the two apart.
  EXPECT_EQ(settings->find(0x21), 0u);
  EXPECT_EQ(settings->find(0x06), std::nullopt);
  EXPECT_TRUE(check_server_settings(settings.value()));
}

TEST(Settings, RefusesDuplicatesReservedIdsAndTruncation) {
  struct Case {
    const char* payload;
    const char* text_part;
  };
  // "truncated" covers a missing value (33), a cut value (33 80, where 80 announces four bytes)
  // and a cut id (8000).
  const Case cases[] = {
      {"33 01 33 01", "twice"}, {"00 00", "reserved"},  {"02 01", "reserved"},
      {"03 00", "reserved"},    {"04 00", "reserved"},  {"05 00", "reserved"},
      {"33", "truncated"},      {"33 80", "truncated"}, {"8000", "truncated"},
  };
  for (const Case& c : cases) {
    auto settings = parse_settings_payload(hex(c.payload));
    ASSERT_FALSE(settings) << c.payload;
    EXPECT_NE(settings.error().text.find(c.text_part), std::string::npos)
        << c.payload << ": " << settings.error().text;
  }
  EXPECT_TRUE(parse_settings_payload({}));  // an empty SETTINGS is fine
  // 0x06 and 0x01 border the reserved ids 0x02 to 0x05, and their order shows that ids need not
  // ascend.
  EXPECT_TRUE(parse_settings_payload(hex("06 00 01 00")));
}

Settings settings_of(std::vector<Setting> entries) { return Settings(std::move(entries)); }

TEST(Settings, ClientChecksServerForDatagramsAndWebTransport) {
  struct Case {
    std::vector<Setting> entries;
    bool accepted;
  };
  // Acceptance needs datagrams, 0x33 or 0xffd277 set to 1, plus one of 0x2b603742, 0xc671706a,
  // 0x14e9cd29 or 0x2c7cf000. 0xc671706a passes with 16 but not 0, 0x2c7cf000 with 1 but not 2.
  // 0x08 is not required, as the third row shows.
  const Case cases[] = {
      // The servers we know.
      {{{0x01, 0}, {0x07, 0}, {0x08, 1}, {0x33, 1}, {0x2b603742, 1}}, true},
      {{{0x08, 1}, {0xffd277, 1}, {0x2b603742, 1}}, true},
      {{{0x33, 1}, {0xc671706a, 16}}, true},
      {{{0x33, 1}, {0x14e9cd29, 4}}, true},
      {{{0x33, 1}, {0x2c7cf000, 1}}, true},
      // Something missing or off.
      {{{0x08, 1}, {0x2b603742, 1}}, false},
      {{{0x33, 1}, {0x08, 1}}, false},
      {{{0x33, 0}, {0x2b603742, 1}}, false},
      {{{0x33, 1}, {0x2b603742, 0}}, false},
      {{{0x33, 1}, {0xc671706a, 0}}, false},
      {{{0x33, 1}, {0x2c7cf000, 2}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    auto checked = check_server_settings(settings_of(c.entries));
    EXPECT_EQ(checked.ok(), c.accepted) << describe_settings(settings_of(c.entries));
    if (!checked) {
      EXPECT_EQ(checked.error().text, "server does not support WebTransport");
    }
  }
}

// 0x33 or 0xffd277 set to 1 is enough from a client; 0x2b603742 without either is refused.
TEST(Settings, ServerChecksClientForDatagramsOnly) {
  EXPECT_TRUE(check_client_settings(settings_of({{0x33, 1}})));
  EXPECT_TRUE(check_client_settings(settings_of({{0xffd277, 1}})));
  // Chromium's SETTINGS.
  EXPECT_TRUE(check_client_settings(settings_of(
      {{0x01, 65536}, {0x06, 16384}, {0x07, 100}, {0x33, 1}, {0xffd277, 1}, {0x2b603742, 1}})));
  EXPECT_FALSE(check_client_settings(settings_of({{0x2b603742, 1}})));
  EXPECT_FALSE(check_client_settings(settings_of({{0x33, 0}})));
}

}  // namespace
}  // namespace torvane::transport::h3
