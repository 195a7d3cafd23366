/*
 * Checks the requests that create and set up a TAP interface without asking the kernel for
 * anything. The builders' netlink messages go through parse(), which walks them with the kernel's
 * macros and hands back header, body and attributes for comparison. Replies go the other way:
 * acknowledgement() builds the bytes a kernel would send, and parse_acknowledgement() has to read
 * or refuse them. Interface names and broadcast addresses are checked with tables of cases.
 */
#include "tap/interface_request.hpp"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

namespace torvane::tap {
namespace {

// The message read back the way the kernel reads it: with its own macros.
struct Parsed {
  nlmsghdr header;
  // Payloads by attribute type, without the rtattr header and without padding.
  std::map<int, Bytes> attributes;
};

// Fills `body` and returns the rest. Body must be the struct that belongs to the message type,
// because its size decides where the attributes begin.
template <class Body>
Parsed parse(const Bytes& message, Body& body) {
  Parsed parsed{};
  EXPECT_GE(message.size(), NLMSG_LENGTH(sizeof body));
  std::memcpy(&parsed.header, message.data(), sizeof parsed.header);
  // The length field has to cover the buffer exactly, with no bytes before or after its claim.
  EXPECT_EQ(parsed.header.nlmsg_len, message.size());
  EXPECT_EQ(message.size() % NLMSG_ALIGNTO, 0u);
  std::memcpy(&body, message.data() + NLMSG_HDRLEN, sizeof body);
  const auto* first = reinterpret_cast<const rtattr*>(message.data() + NLMSG_LENGTH(sizeof body));
  // Signed, because RTA_NEXT subtracts each aligned length from it and RTA_OK compares it as an
  // int.
  int left = static_cast<int>(message.size() - NLMSG_LENGTH(sizeof body));
  for (const rtattr* a = first; RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(a));
    // The map would silently keep only the last of two attributes with one type, so a repeat is
    // caught here.
    EXPECT_FALSE(parsed.attributes.contains(a->rta_type)) << "attribute " << a->rta_type;
    parsed.attributes[a->rta_type] = Bytes(data, data + RTA_PAYLOAD(a));
  }
  // RTA_NEXT steps over padding too. A 6-byte MAC has rta_len 10 and takes 12 bytes, so zero is
  // left only when the last attribute is padded as well.
  EXPECT_EQ(left, 0) << "bytes after the last attribute";
  return parsed;
}

const MacAddress kMac{0x52, 0x54, 0x01, 0x02, 0x03, 0x04};

TEST(InterfaceName, TheKernelsRulesAreCheckedBeforeAskingIt) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // IFNAMSIZ is 16 with the terminator, so 15 characters pass and 16 do not. A single %d is
  // accepted because the kernel replaces it with a number; a second one, another conversion or a
  // stray percent sign is refused.
  for (const Case& c :
       {Case{"tv0", true}, Case{"tv%d", true}, Case{"a-name-of-15chr", true},
        Case{"a-name-of-16-chr", false}, Case{"", false}, Case{".", false}, Case{"..", false},
        Case{"a/b", false}, Case{"a:b", false}, Case{"a b", false}, Case{"a\tb", false},
        Case{"%d%d", false}, Case{"a%sb", false}, Case{"100%", false}}) {
    EXPECT_EQ(check_interface_name(c.name).ok(), c.accepted) << '"' << c.name << '"';
  }
}

TEST(TapRequest, AsksForAnEthernetInterfaceWithoutPacketInformation) {
  auto request = make_tap_request("tv%d");
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->ifr_flags, IFF_TAP | IFF_NO_PI);
  EXPECT_STREQ(request->ifr_name, "tv%d");
  // Fifteen letters fill every byte of ifr_name but the last, the tightest case for the
  // terminator.
  auto longest = make_tap_request("abcdefghijklmno");
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest->ifr_name[IFNAMSIZ - 1], '\0');  // still terminated
  EXPECT_FALSE(make_tap_request("abcdefghijklmnop").ok());
}

TEST(LinkRequest, SetsTheUpFlagAndTheMacAndMtuOnlyWhenGiven) {
  struct Case {
    std::optional<MacAddress> mac;
    std::optional<std::uint32_t> mtu;
  };
  // MAC alone, MAC with MTU, and neither: each attribute must be absent when its optional is
  // empty, not sent as zero.
  for (const auto& [mac, mtu] : {Case{kMac, {}}, Case{kMac, 9000u}, Case{{}, {}}}) {
    const Bytes message = make_link_request(7, 42, mac, mtu);
    ifinfomsg link{};
    const Parsed parsed = parse(message, link);
    EXPECT_EQ(parsed.header.nlmsg_type, RTM_NEWLINK);
    EXPECT_EQ(parsed.header.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(parsed.header.nlmsg_seq, 7u);
    EXPECT_EQ(link.ifi_index, 42);
    EXPECT_EQ(link.ifi_flags & IFF_UP, IFF_UP);
    EXPECT_EQ(link.ifi_change, IFF_UP);  // no other flag is touched
    EXPECT_EQ(parsed.attributes.contains(IFLA_ADDRESS), mac.has_value());
    if (mac) {
      EXPECT_EQ(parsed.attributes.at(IFLA_ADDRESS), Bytes(kMac.begin(), kMac.end()));
    }
    EXPECT_EQ(parsed.attributes.contains(IFLA_MTU), mtu.has_value());
    if (mtu) {
      std::uint32_t carried = 0;
      // The payload is a plain 32-bit number in host byte order, copied out because the map holds
      // bytes.
      std::memcpy(&carried, parsed.attributes.at(IFLA_MTU).data(), sizeof carried);
      EXPECT_EQ(carried, *mtu);
    }
  }
}

TEST(AddressRequest, AddsTheAddressWithItsPrefixAndBroadcastRefusingADuplicate) {
  const Bytes message = make_address_request(3, 5, AddressChange::Add, {10, 0, 0, 2}, 24);
  ifaddrmsg address{};
  const Parsed parsed = parse(message, address);
  EXPECT_EQ(parsed.header.nlmsg_type, RTM_NEWADDR);
  // With CREATE, EXCL makes the kernel answer EEXIST when the address is already there instead of
  // accepting the request quietly.
  EXPECT_EQ(parsed.header.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  EXPECT_EQ(parsed.header.nlmsg_seq, 3u);
  EXPECT_EQ(address.ifa_family, AF_INET);
  EXPECT_EQ(address.ifa_prefixlen, 24);
  EXPECT_EQ(address.ifa_index, 5u);
  EXPECT_EQ(address.ifa_scope, RT_SCOPE_UNIVERSE);
  EXPECT_EQ(parsed.attributes.at(IFA_LOCAL), (Bytes{10, 0, 0, 2}));
  // IFA_ADDRESS would name the peer on a point-to-point link; on an Ethernet interface both
  // attributes hold the interface's own address.
  EXPECT_EQ(parsed.attributes.at(IFA_ADDRESS), (Bytes{10, 0, 0, 2}));
  EXPECT_EQ(parsed.attributes.at(IFA_BROADCAST), (Bytes{10, 0, 0, 255}));
}

TEST(AddressRequest, RemovesByAddressAndPrefixAlone) {
  const Bytes message = make_address_request(4, 5, AddressChange::Remove, {10, 0, 0, 9}, 24);
  ifaddrmsg address{};
  const Parsed parsed = parse(message, address);
  EXPECT_EQ(parsed.header.nlmsg_type, RTM_DELADDR);
  EXPECT_EQ(parsed.header.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
  EXPECT_EQ(parsed.attributes.at(IFA_LOCAL), (Bytes{10, 0, 0, 9}));
  EXPECT_FALSE(parsed.attributes.contains(IFA_BROADCAST));
}

// A /31 has two addresses, both usable by hosts, and a /32 has one, so neither has an address left
// for broadcast.
TEST(AddressRequest, PointToPointPrefixesHaveNoBroadcast) {
  for (const unsigned prefix : {31u, 32u}) {
    ifaddrmsg address{};
    const Parsed parsed =
        parse(make_address_request(1, 1, AddressChange::Add, {10, 0, 0, 2}, prefix), address);
    EXPECT_FALSE(parsed.attributes.contains(IFA_BROADCAST)) << prefix;
  }
}

TEST(BroadcastAddress, SetsEveryHostBit) {
  struct Case {
    Ipv4Address address;
    unsigned prefix;
    Ipv4Address broadcast;
  };
  for (const Case& c :
       {Case{{10, 0, 0, 2}, 24, {10, 0, 0, 255}}, Case{{10, 0, 3, 2}, 16, {10, 0, 255, 255}},
        Case{{192, 168, 1, 77}, 26, {192, 168, 1, 127}},
        Case{{172, 16, 5, 4}, 1, {255, 255, 255, 255}}, Case{{10, 0, 0, 2}, 32, {10, 0, 0, 2}}}) {
    EXPECT_EQ(broadcast_address(c.address, c.prefix), c.broadcast) << c.prefix;
  }
}

// Builds a reply with the kernel's layout. `error` is written as given, so the caller passes a
// negative errno as the kernel does; `type` is there to make a message that is no acknowledgement.
Bytes acknowledgement(std::uint32_t sequence, std::int32_t error,
                      std::uint16_t type = NLMSG_ERROR) {
  Bytes bytes(NLMSG_LENGTH(sizeof(nlmsgerr)));
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(bytes.size());
  header.nlmsg_type = type;
  header.nlmsg_seq = sequence;
  std::memcpy(bytes.data(), &header, sizeof header);
  // The error code is the first field of nlmsgerr, directly behind the header. The copy of the
  // request that follows it stays zero.
  std::memcpy(bytes.data() + NLMSG_HDRLEN, &error, sizeof error);
  return bytes;
}

TEST(Acknowledgement, GivesTheSequenceAndTheKernelsErrno) {
  auto ok = parse_acknowledgement(acknowledgement(9, 0));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->sequence, 9u);
  EXPECT_EQ(ok->error, 0);
  // The kernel sends the errno negated; the parsed value is positive again.
  auto refused = parse_acknowledgement(acknowledgement(10, -EEXIST));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->sequence, 10u);
  EXPECT_EQ(refused->error, EEXIST);
}

TEST(Acknowledgement, BytesThatAreNotOneAreRefused) {
  const Bytes whole = acknowledgement(1, 0);
  // nlmsg_len is the first field, so on a little-endian host this makes a 36-byte message claim
  // 40.
  Bytes too_long_claim = whole;
  too_long_claim[0] = static_cast<std::uint8_t>(whole.size() + 4);
  // In order: nothing at all, a cut header, a header without an error code, a claim beyond the
  // buffer, another message type, and a positive error, which the kernel's convention of zero or
  // negative rules out.
  for (const Bytes& bad : {Bytes{}, Bytes(whole.begin(), whole.begin() + 10),
                           Bytes(whole.begin(), whole.begin() + NLMSG_HDRLEN), too_long_claim,
                           acknowledgement(1, 0, RTM_NEWLINK), acknowledgement(1, 5)}) {
    EXPECT_FALSE(parse_acknowledgement(bad).ok()) << bad.size();
  }
}

}  // namespace
}  // namespace torvane::tap
