/*
 * Checks the DHCP codec in both directions: parse_dhcp_request turns a client's message into a
 * DhcpRequest or an error with a reason, and build_dhcp_reply lays a reply out byte by byte.
 * Requests come from a shared testing helper that writes a message ending in the end option; the
 * malformed cases then damage a fresh one in place. Offsets count from the start of the BOOTP
 * message: 236 bytes of fixed fields, four of magic cookie, and options from 240.
 */
#include "relay/dhcp_message.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dhcp_testing.hpp"

namespace torvane::relay {
namespace {

using testing::Bytes;
using testing::RequestFields;

const MacAddress kMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

// Unwraps a parse that must succeed. The ASSERT macros cannot be used in a function that returns a
// value, so a refusal records a non-fatal failure with its reason and hands back an empty request,
// and the caller's own checks run on.
DhcpRequest parse_ok(const Bytes& message) {
  const auto parsed = parse_dhcp_request(message);
  if (const auto* error = std::get_if<DhcpParseError>(&parsed)) {
    ADD_FAILURE() << error->reason;
    return {};
  }
  return std::get<DhcpRequest>(parsed);
}

TEST(DhcpRequest, ReadsTheFieldsAServerActsOn) {
  const DhcpRequest request = parse_ok(testing::dhcp_request_message({.type = 3,
                                                                      .chaddr = kMac,
                                                                      .xid = 0xdeadbeef,
                                                                      .flags = 0x8000,
                                                                      .ciaddr = {10, 0, 0, 9},
                                                                      .giaddr = {10, 0, 0, 8},
                                                                      .requested = {{10, 0, 0, 7}},
                                                                      .server_id = {{10, 0, 0, 1}},
                                                                      .extra_options = {}}));
  EXPECT_EQ(request.type, DhcpMessageType::Request);
  EXPECT_EQ(request.xid, 0xdeadbeefu);
  EXPECT_EQ(request.flags, 0x8000);
  EXPECT_EQ(request.ciaddr, (Ipv4Address{10, 0, 0, 9}));
  EXPECT_EQ(request.giaddr, (Ipv4Address{10, 0, 0, 8}));
  EXPECT_EQ(request.client_mac(), kMac);
  EXPECT_EQ(request.requested_address, (Ipv4Address{10, 0, 0, 7}));
  EXPECT_EQ(request.server_identifier, (Ipv4Address{10, 0, 0, 1}));
  EXPECT_FALSE(request.overloaded);
}

TEST(DhcpRequest, SkipsPadsAndUnknownOptionsAndToleratesAMissingEnd) {
  // Pads, a host name and a client identifier before the end; then a message cut right after
  // its last option, with no end option at all.
  Bytes message = testing::dhcp_request_message(
      {.chaddr = kMac,
       .extra_options = {0, 0, 12, 3, 'v', 'm', '1', 61, 7, 1, 0x52, 0x54, 0, 0x12, 0x34, 0x56}});
  EXPECT_EQ(parse_ok(message).type, DhcpMessageType::Discover);
  message.pop_back();
  EXPECT_EQ(parse_ok(message).type, DhcpMessageType::Discover);
  // Whatever follows the end option is padding, not options.
  message.push_back(255);
  // Read as an option this would be a second message type, and one that claims nine bytes but
  // holds one, so the parse succeeds only if it stops at the end option.
  message.insert(message.end(), {53, 9, 1});
  EXPECT_EQ(parse_ok(message).type, DhcpMessageType::Discover);
}

TEST(DhcpRequest, ReportsOptionOverloadWithoutFollowingIt) {
  // Option 52 with value 3 says that the file and sname fields hold further options. The parser
  // only raises a flag and leaves it to its caller to refuse such a message.
  const DhcpRequest request =
      parse_ok(testing::dhcp_request_message({.chaddr = kMac, .extra_options = {52, 1, 3}}));
  EXPECT_TRUE(request.overloaded);
}

TEST(DhcpRequest, RefusesMalformedMessagesWithTheReason) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    // A fragment looked for in the error text, so the wording around it may change.
    const char* reason;
  };
  // The helper writes the message type first, so the bytes from here are 53, 1, type: +1 is the
  // option's length and +2 its value.
  const auto options_at = [](Bytes& m) { return m.begin() + 240; };
  const Case cases[] = {
      {"empty", [](Bytes& m) { m.clear(); }, "shorter"},
      {"cut inside the fixed fields", [](Bytes& m) { m.resize(200); }, "shorter"},
      {"cut inside the cookie", [](Bytes& m) { m.resize(238); }, "shorter"},
      {"a reply", [](Bytes& m) { m[0] = 2; }, "BOOTREQUEST"},
      {"token ring", [](Bytes& m) { m[1] = 6; }, "Ethernet"},
      {"an 8-byte hardware address", [](Bytes& m) { m[2] = 8; }, "Ethernet"},
      {"bad cookie", [](Bytes& m) { m[239] = 0x64; }, "cookie"},
      {"BOOTP without a cookie",
       [](Bytes& m) {
         m.resize(240);
         std::fill(m.begin() + 236, m.end(), 0);
       },
       "cookie"},
      {"no options at all", [](Bytes& m) { m.resize(240); }, "no message type"},
      {"no message type",
       [&](Bytes& m) {
         m.resize(240);
         m.insert(m.end(), {12, 2, 'a', 'b', 255});
       },
       "no message type"},
      {"option length past the end",
       [&](Bytes& m) {
         // The end option has to go first, or the added bytes would count as padding. This option
         // claims 40 bytes and has two.
         m.pop_back();
         m.insert(m.end(), {12, 40, 'a', 'b'});
       },
       "runs past"},
      {"option code without a length",
       [&](Bytes& m) {
         m.pop_back();
         m.push_back(12);
       },
       "without its length"},
      {"message type of two bytes", [&](Bytes& m) { *(options_at(m) + 1) = 2; }, "message type"},
      {"message type twice",
       [&](Bytes& m) {
         m.pop_back();
         m.insert(m.end(), {53, 1, 3, 255});
       },
       "message type"},
      {"message type 0", [&](Bytes& m) { *(options_at(m) + 2) = 0; }, "unknown message type"},
      {"message type 9", [&](Bytes& m) { *(options_at(m) + 2) = 9; }, "unknown message type"},
      {"requested address of 3 bytes",
       [&](Bytes& m) {
         m.pop_back();
         m.insert(m.end(), {50, 3, 10, 0, 0, 255});
       },
       "requested address"},
      {"server identifier of 5 bytes",
       [&](Bytes& m) {
         m.pop_back();
         m.insert(m.end(), {54, 5, 10, 0, 0, 1, 0, 255});
       },
       "server identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes message = testing::dhcp_request_message({.chaddr = kMac});
    c.damage(message);
    const auto parsed = parse_dhcp_request(message);
    ASSERT_TRUE(std::holds_alternative<DhcpParseError>(parsed));
    EXPECT_NE(std::string(std::get<DhcpParseError>(parsed).reason).find(c.reason),
              std::string::npos)
        << std::get<DhcpParseError>(parsed).reason;
  }
}

TEST(DhcpRequest, TwoRequestedAddressesAreRefused) {
  const auto parsed = parse_dhcp_request(testing::dhcp_request_message(
      {.chaddr = kMac, .requested = {{10, 0, 0, 2}}, .extra_options = {50, 4, 10, 0, 0, 3}}));
  EXPECT_TRUE(std::holds_alternative<DhcpParseError>(parsed));
}

TEST(DhcpReply, LaysOutABootReplyPaddedToTheBootpMinimum) {
  const DhcpReply reply{
      .xid = 0x01020304,
      .flags = kBroadcastFlag,
      .ciaddr = {10, 0, 0, 5},
      .yiaddr = {10, 0, 0, 6},
      .giaddr = {},
      .chaddr = {0x52, 0x54, 0, 0x12, 0x34, 0x56},
      .options = {{53, {2}}, address_option(54, {10, 0, 0, 1}), seconds_option(51, 3600)}};
  const Bytes message = build_dhcp_reply(reply);
  ASSERT_EQ(message.size(), kBootpMinimumLength);
  EXPECT_EQ(message[0], 2);
  EXPECT_EQ(message[1], 1);
  EXPECT_EQ(message[2], 6);
  EXPECT_EQ(message[3], 0);
  EXPECT_EQ((Bytes(message.begin() + 4, message.begin() + 8)), (Bytes{1, 2, 3, 4}));
  // The flags sit at 10 and 11, high byte first, and the broadcast flag is the top bit.
  EXPECT_EQ(message[10], 0x80);
  EXPECT_EQ((Bytes(message.begin() + 12, message.begin() + 20)), (Bytes{10, 0, 0, 5, 10, 0, 0, 6}));
  EXPECT_EQ((Bytes(message.begin() + 28, message.begin() + 34)),
            (Bytes{0x52, 0x54, 0, 0x12, 0x34, 0x56}));
  // The cookie, three options of 3, 6 and 6 bytes and the end option make 4 + 3 + 6 + 6 + 1 = 20
  // bytes, so the content stops at 256 and the rest must be zero padding. The lease of 3600
  // seconds is 0x0e10, high byte first.
  const Bytes after_cookie(message.begin() + 236, message.begin() + 236 + 4 + 3 + 6 + 6 + 1);
  EXPECT_EQ(after_cookie,
            (Bytes{99, 130, 83, 99, 53, 1, 2, 54, 4, 10, 0, 0, 1, 51, 4, 0, 0, 0x0e, 0x10, 255}));
  for (std::size_t i = 236 + 20; i < message.size(); ++i) EXPECT_EQ(message[i], 0) << i;
}

TEST(DhcpReply, LongOptionsAreNotCutToTheMinimum) {
  DhcpReply reply;
  reply.options.push_back({12, Bytes(200, 'x')});
  // Fixed fields and cookie, the option's code and length, 200 bytes of text and the end option:
  // 443 bytes, with no padding added.
  EXPECT_EQ(build_dhcp_reply(reply).size(), 240u + 2 + 200 + 1);
}

}  // namespace
}  // namespace torvane::relay
