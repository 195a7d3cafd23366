// The relay port's ARP: requests for its address are answered with its MAC, everything else about
// that address is refused with a reason, and frames about other addresses are not its business.

#include "relay/arp_responder.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "relay/dhcp_server.hpp"
#include "relay/ethernet.hpp"

namespace torvane::relay {
namespace {

using protocol::Bytes;

const MacAddress kGuestMac = {0x52, 0x54, 0, 0, 3, 0x01};
const Ipv4Address kGuestIp = {10, 0, 0, 7};
const Ipv4Address kPortIp = {10, 0, 0, 1};

// A who-has request as a Linux guest sends it: broadcast, Ethernet/IPv4, target MAC zero.
Bytes who_has(const Ipv4Address& target, const MacAddress& to = kBroadcastMac) {
  Bytes frame = {to[0], to[1], to[2], to[3], to[4], to[5]};
  frame.insert(frame.end(), kGuestMac.begin(), kGuestMac.end());
  frame.insert(frame.end(), {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01});
  frame.insert(frame.end(), kGuestMac.begin(), kGuestMac.end());
  frame.insert(frame.end(), kGuestIp.begin(), kGuestIp.end());
  frame.insert(frame.end(), 6, 0x00);
  frame.insert(frame.end(), target.begin(), target.end());
  return frame;
}

// Shared by the tests as a constant, so none of them can change what another one sees.
const ArpResponder kPort(kPortIp, kRelayPortMac);

TEST(ArpResponder, AnswersWhoHasForItsAddressToTheAsker) {
  // A guest may ask by broadcast or straight to the port's MAC, and both get the same reply,
  // addressed to the asker alone.
  for (const MacAddress& to : {kBroadcastMac, kRelayPortMac}) {
    Bytes request = who_has(kPortIp, to);
    ASSERT_TRUE(kPort.is_for_port(request));
    const ArpAnswer answer = kPort.answer(request);
    ASSERT_TRUE(answer.reply) << answer.fault;
    // The two parties have changed places: the port is now the sender, and the asker's MAC and IP
    // have moved to the target fields. The vector comparison also requires the reply to be exactly
    // 42 bytes, without padding.
    const Bytes expected = {
        0x52, 0x54, 0x00, 0x00, 0x03, 0x01,                     // to the asker
        0x02, 0x72, 0x6c, 0x79, 0x00, 0x01,                     // from the port
        0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6,  4, 0x00, 0x02,  // reply
        0x02, 0x72, 0x6c, 0x79, 0x00, 0x01, 10, 0, 0,    1,     // the port is at its MAC
        0x52, 0x54, 0x00, 0x00, 0x03, 0x01, 10, 0, 0,    7,     // told to the asker
    };
    EXPECT_EQ(*answer.reply, expected);
  }
}

TEST(ArpResponder, PaddedRequestsAndAddressProbesAreAnswered) {
  Bytes padded = who_has(kPortIp);
  padded.resize(60, 0x00);  // the Ethernet minimum
  EXPECT_TRUE(kPort.answer(padded).reply);

  Bytes probe = who_has(kPortIp);  // a probe asks from 0.0.0.0, and hears back at it
  // 14 bytes of Ethernet header plus 14 into the ARP body is byte 28, where the sender's IP
  // starts.
  std::fill_n(probe.begin() + 14 + 14, 4, 0x00);
  const ArpAnswer answer = kPort.answer(probe);
  ASSERT_TRUE(answer.reply);
  // The target IP is the last field of an unpadded reply, so its four bytes are the end of the
  // frame.
  EXPECT_EQ(Bytes(answer.reply->end() - 4, answer.reply->end()), Bytes(4, 0x00));
}

TEST(ArpResponder, FramesAboutOtherAddressesOrToOtherMacsAreNotThePorts) {
  const Ipv4Address kOtherGuest = {10, 0, 0, 8};
  const MacAddress kOtherMac = {0x52, 0x54, 0, 0, 3, 0x02};
  EXPECT_FALSE(kPort.is_for_port(who_has(kOtherGuest)));
  EXPECT_FALSE(kPort.is_for_port(who_has(kPortIp, kOtherMac)));
  Bytes ipv4 = who_has(kPortIp);
  ipv4[13] = 0x00;  // EtherType 0x0800
  EXPECT_FALSE(kPort.is_for_port(ipv4));
  Bytes short_of_target = who_has(kPortIp);
  // Cuts the last byte of the target IP, without which nobody can tell whose address is being
  // asked for.
  short_of_target.resize(short_of_target.size() - 1);
  EXPECT_FALSE(kPort.is_for_port(short_of_target));
  // Shorter than an Ethernet header, though its destination reads as broadcast.
  EXPECT_FALSE(kPort.is_for_port(Bytes(13, 0xff)));
}

struct Malformed {
  const char* name;
  // Changes a valid request in place, so that each case has a single defect.
  std::function<void(Bytes&)> spoil;
  std::string_view fault;
};

TEST(ArpResponder, MalformedArpForItsAddressIsRefusedWithTheReason) {
  const std::size_t b = kEthernetHeader;
  // Offsets count from the start of the ARP body. Operation 0x0101 keeps 1 in its low byte, so it
  // is caught only if both bytes are compared. The two sender cases matter because the reply is
  // addressed to that MAC, and neither value names one station.
  const Malformed cases[] = {
      {"hardware type 6 (IEEE 802)", [&](Bytes& f) { f[b + 1] = 6; },
       "ARP hardware is not Ethernet"},
      {"hardware length 8", [&](Bytes& f) { f[b + 4] = 8; }, "ARP hardware is not Ethernet"},
      {"protocol IPv6", [&](Bytes& f) { f[b + 2] = 0x86, f[b + 3] = 0xdd; },
       "ARP protocol is not IPv4"},
      {"protocol length 16", [&](Bytes& f) { f[b + 5] = 16; }, "ARP protocol is not IPv4"},
      {"a reply", [&](Bytes& f) { f[b + 7] = 2; }, "ARP operation is not a request"},
      {"RARP request", [&](Bytes& f) { f[b + 7] = 3; }, "ARP operation is not a request"},
      {"operation 0x0101", [&](Bytes& f) { f[b + 6] = 1; }, "ARP operation is not a request"},
      {"broadcast sender", [&](Bytes& f) { std::fill_n(f.begin() + b + 8, 6, 0xff); },
       "ARP sender is not a station address"},
      {"zero sender", [&](Bytes& f) { std::fill_n(f.begin() + b + 8, 6, 0x00); },
       "ARP sender is not a station address"},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame = who_has(kPortIp);
    c.spoil(frame);
    // These frames still belong to the port. The defect has to come out of answer() as a fault,
    // not make the frame look like somebody else's.
    ASSERT_TRUE(kPort.is_for_port(frame));
    const ArpAnswer answer = kPort.answer(frame);
    EXPECT_FALSE(answer.reply);
    EXPECT_EQ(answer.fault, c.fault);
  }
}

TEST(ArpResponder, ParsingRefusesWhatIsNotArpOrIsCutShort) {
  Bytes ipv4 = who_has(kPortIp);
  ipv4[12] = 0x08, ipv4[13] = 0x00;
  EXPECT_EQ(parse_arp_request(ipv4).fault, "not an ARP frame");
  // Ten bytes end before the EtherType, so this counts as not ARP and not as a truncated body.
  EXPECT_EQ(parse_arp_request(Bytes(10, 0)).fault, "not an ARP frame");
  Bytes cut = who_has(kPortIp);
  // One byte short of a whole body while the EtherType is intact, which is what separates
  // "truncated" from "not an ARP frame".
  cut.resize(kEthernetHeader + kArpBody - 1);
  EXPECT_EQ(parse_arp_request(cut).fault, "truncated ARP body");
  // Parsing takes no port address: it returns the fields, and whether they concern the port is a
  // separate question.
  const ParsedArp whole = parse_arp_request(who_has(kPortIp));
  ASSERT_TRUE(whole.request);
  EXPECT_EQ(whole.request->sender_mac, kGuestMac);
  EXPECT_EQ(whole.request->sender_ip, kGuestIp);
  EXPECT_EQ(whole.request->target_ip, kPortIp);
}

}  // namespace
}  // namespace torvane::relay
