/*
 * Checks that UDP datagrams in Ethernet frames are built, parsed and peeked at correctly, along
 * with the checksum they rely on. Offsets count from the start of the frame: the IPv4 header
 * begins at 14, the UDP header at 34 and the payload at 42. The refusal tests take a good frame
 * from build_udp_frame and change a few bytes, so they depend on the builder being right.
 */
#include "relay/udp_frame.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

namespace torvane::relay {
namespace {

using protocol::Bytes;

// Source and destination differ in every field, so a swap shows up in the round trip.
const UdpEndpoints kEndpoints{.destination_mac = {0x52, 0x54, 0, 0, 0, 2},
                              .source_mac = {0x02, 0, 0, 0, 0, 1},
                              .destination_ip = {10, 0, 0, 2},
                              .source_ip = {10, 0, 0, 1},
                              .destination_port = 68,
                              .source_port = 67};

Bytes payload_of(std::size_t size) {
  Bytes payload(size);
  // Gives 5, 18, 31 and so on, modulo 256. As 13 is odd, no value repeats within 256 bytes, so
  // shifted or misplaced bytes are noticed.
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return payload;
}

TEST(InternetChecksum, MatchesAWorkedIpv4Header) {
  // A header with its checksum field zeroed; its checksum is 0xb861, and with the checksum in
  // place the sum checks out as zero.
  Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                  0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // The 16-bit words add up to 0x2479c; folding the carry gives 0x479c + 2 = 0x479e, whose
  // complement is 0xb861.
  EXPECT_EQ(internet_checksum(header), 0xb861);
  header[10] = 0xb8;
  header[11] = 0x61;
  EXPECT_EQ(internet_checksum(header), 0);
}

TEST(UdpFrame, BuildsWhatItParses) {
  // Covers an empty payload, odd sizes, where the checksum must pad the last byte, and 1472, which
  // with 20 + 8 bytes of headers fills a 1500-byte Ethernet payload.
  for (const std::size_t size : {0u, 1u, 300u, 301u, 1472u}) {
    SCOPED_TRACE(size);
    const Bytes payload = payload_of(size);
    const Bytes frame = build_udp_frame(kEndpoints, payload);
    ASSERT_EQ(frame.size(), 14 + 20 + 8 + size);
    // Bytes 12 and 13 are the EtherType, 0x0800 for IPv4. The 0x45 after them means version 4 and
    // a header of five 4-byte words, that is 20 bytes.
    EXPECT_EQ(frame[12], 0x08);
    EXPECT_EQ(frame[13], 0x00);
    EXPECT_EQ(frame[14], 0x45);
    EXPECT_EQ(frame[22], 64) << "TTL";
    const auto parsed = parse_udp_frame(frame);
    // The message is evaluated only when the assertion fails, so this std::get does not throw when
    // a frame was parsed.
    ASSERT_TRUE(std::holds_alternative<UdpFrame>(parsed)) << std::get<UdpFrameError>(parsed).reason;
    const UdpFrame& udp = std::get<UdpFrame>(parsed);
    EXPECT_EQ(udp.endpoints.destination_mac, kEndpoints.destination_mac);
    EXPECT_EQ(udp.endpoints.source_mac, kEndpoints.source_mac);
    EXPECT_EQ(udp.endpoints.destination_ip, kEndpoints.destination_ip);
    EXPECT_EQ(udp.endpoints.source_ip, kEndpoints.source_ip);
    EXPECT_EQ(udp.endpoints.destination_port, 68);
    EXPECT_EQ(udp.endpoints.source_port, 67);
    EXPECT_EQ(Bytes(udp.payload.begin(), udp.payload.end()), payload);
    // Both checksums are filled in, not left zero.
    EXPECT_NE(frame[24] | frame[25], 0);
    // The two bytes are joined because either one alone may rightly be zero.
    EXPECT_NE(frame[40] | frame[41], 0);
  }
}

TEST(UdpFrame, AcceptsEthernetPaddingAndAZeroUdpChecksum) {
  Bytes frame = build_udp_frame(kEndpoints, payload_of(4));
  // The frame has 14 + 20 + 8 + 4 = 46 bytes, so 14 zeros are added. The payload must be sized
  // from the header lengths; taken from the frame size it would be 18 bytes and not 4.
  frame.resize(60, 0);  // padded to the Ethernet minimum
  const auto padded = parse_udp_frame(frame);
  ASSERT_TRUE(std::holds_alternative<UdpFrame>(padded));
  EXPECT_EQ(std::get<UdpFrame>(padded).payload.size(), 4u);

  frame[40] = frame[41] = 0;  // "no checksum", which IPv4 allows
  EXPECT_TRUE(std::holds_alternative<UdpFrame>(parse_udp_frame(frame)));
}

void set16(Bytes& frame, std::size_t at, std::uint16_t value) {
  // Network order, high byte first: 0x0806 is stored as 08 06.
  frame[at] = static_cast<std::uint8_t>(value >> 8);
  frame[at + 1] = static_cast<std::uint8_t>(value);
}

// Rewrites the IPv4 header checksum after a change, so that the change itself is what fails.
void fix_ip_checksum(Bytes& frame) {
  // The field has to be zero while the sum is taken, or the old checksum would be counted in.
  set16(frame, 24, 0);
  set16(frame, 24, internet_checksum(std::span<const std::uint8_t>(frame).subspan(14, 20)));
}

TEST(UdpFrame, RefusesBrokenDatagramsWithTheReason) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* reason;
  };
  // Changes inside the IPv4 header, other than the checksum case itself, repair its checksum so
  // that the intended check is reached. The UDP length lies outside that header and needs no
  // repair, but it does upset the UDP checksum, so these cases also require the length to be
  // checked first.
  const Case cases[] = {
      {"IPv4 header checksum", [](Bytes& f) { f[26] ^= 1; }, "IPv4 header checksum"},
      {"UDP checksum", [](Bytes& f) { f[45] ^= 0x40; }, "UDP checksum"},
      {"total length past the frame",
       [](Bytes& f) {
         // With 64 bytes of payload the frame has 106 bytes, 92 of them after the Ethernet header;
         // this claims 93.
         set16(f, 16, static_cast<std::uint16_t>(f.size() - 14 + 1));
         fix_ip_checksum(f);
       },
       "total length"},
      {"total length shorter than the UDP header",
       [](Bytes& f) {
         // Leaves seven bytes after the IPv4 header, one short of a UDP header.
         set16(f, 16, 20 + 7);
         fix_ip_checksum(f);
       },
       "total length"},
      {"more fragments",
       [](Bytes& f) {
         // Sets the more-fragments flag and leaves the fragment offset at zero.
         f[20] |= 0x20;
         fix_ip_checksum(f);
       },
       "fragment"},
      {"UDP length past the datagram", [](Bytes& f) { set16(f, 38, 8 + 65); }, "UDP length"},
      {"UDP length under its header", [](Bytes& f) { set16(f, 38, 7); }, "UDP length"},
      {"truncated frame", [](Bytes& f) { f.resize(f.size() - 10); }, "total length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes frame = build_udp_frame(kEndpoints, payload_of(64));
    c.damage(frame);
    const auto parsed = parse_udp_frame(frame);
    ASSERT_TRUE(std::holds_alternative<UdpFrameError>(parsed));
    EXPECT_NE(std::string(std::get<UdpFrameError>(parsed).reason).find(c.reason), std::string::npos)
        << std::get<UdpFrameError>(parsed).reason;
  }
}

TEST(UdpFrame, PeekTakesOnlyIpv4UdpWithItsPorts) {
  const Bytes good = build_udp_frame(kEndpoints, payload_of(10));
  ASSERT_TRUE(peek_udp(good));
  EXPECT_EQ(peek_udp(good)->destination_port, 68);

  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  };
  // Only refusal is checked here, not its reason, so the header checksum is left as it was. The
  // fragment case sets offset 16, in units of 8 bytes, with no flags; 0x44 claims four words, a
  // 16-byte header.
  const Case cases[] = {
      {"ARP", [](Bytes& f) { set16(f, 12, 0x0806); }},
      {"IPv6 EtherType", [](Bytes& f) { set16(f, 12, 0x86dd); }},
      {"version 6 in an IPv4 frame", [](Bytes& f) { f[14] = 0x65; }},
      {"TCP", [](Bytes& f) { f[23] = 6; }},
      {"a later fragment", [](Bytes& f) { set16(f, 20, 0x0010); }},
      {"header length under 20", [](Bytes& f) { f[14] = 0x44; }},
      {"header length past the frame",
       [](Bytes& f) {
         // Claims 15 words, a 60-byte header. The frame is resized to end exactly there, which
         // leaves no bytes for the UDP ports.
         f[14] = 0x4f;
         f.resize(14 + 60);
       }},
      {"shorter than an IPv4 header", [](Bytes& f) { f.resize(14 + 19); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes frame = good;
    c.change(frame);
    EXPECT_FALSE(peek_udp(frame));
    EXPECT_TRUE(std::holds_alternative<UdpFrameError>(parse_udp_frame(frame)));
  }
}

}  // namespace
}  // namespace torvane::relay
