// The NAT engine behind its wrapper, without a namespace: it answers ARP for the gateway's and the
// DNS forwarder's addresses with their own MACs and for nothing else, leaves DHCP to the relay,
// and refuses to start with a host port it cannot bind.

#include "relay/slirp_gateway.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "dhcp_testing.hpp"
#include "relay/arp_responder.hpp"
#include "relay/dhcp_server.hpp"
#include "relay/ethernet.hpp"

namespace torvane::relay {
namespace {

const MacAddress kGuestMac = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
const Ipv4Address kGuestIp = {10, 0, 0, 2};

protocol::Bytes who_has(const Ipv4Address& target) {
  protocol::Bytes frame(kBroadcastMac.begin(), kBroadcastMac.end());
  frame.insert(frame.end(), kGuestMac.begin(), kGuestMac.end());
  frame.insert(frame.end(), {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 1});
  frame.insert(frame.end(), kGuestMac.begin(), kGuestMac.end());
  frame.insert(frame.end(), kGuestIp.begin(), kGuestIp.end());
  frame.insert(frame.end(), 6, 0x00);
  frame.insert(frame.end(), target.begin(), target.end());
  return frame;
}

class SlirpGatewayTest : public ::testing::Test {
 protected:
  std::unique_ptr<SlirpGateway> start(GatewaySettings settings = {}) {
    auto started = SlirpGateway::start(io.get_executor(), settings,
                                       [this](std::span<const std::uint8_t> frame) {
                                         sent.emplace_back(frame.begin(), frame.end());
                                       });
    if (!started) {
      ADD_FAILURE() << started.error().text;
      return nullptr;
    }
    return std::move(started).value();
  }
  asio::io_context io;
  std::vector<protocol::Bytes> sent;
};

TEST_F(SlirpGatewayTest, AnswersArpForItsOwnAddressesOnly) {
  auto gateway = start();
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->mac(), (MacAddress{0x52, 0x55, 10, 0, 0, 1}));
  const struct {
    Ipv4Address target;
    MacAddress answer;
  } answered[] = {{{10, 0, 0, 1}, {0x52, 0x55, 10, 0, 0, 1}},
                  {{10, 0, 0, 254}, {0x52, 0x55, 10, 0, 0, 254}}};
  for (const auto& c : answered) {
    sent.clear();
    gateway->deliver(who_has(c.target));
    ASSERT_EQ(sent.size(), 1u);
    const auto& reply = sent[0];
    ASSERT_GE(reply.size(), kEthernetHeader + kArpBody);
    EXPECT_EQ(destination_mac(reply), kGuestMac);
    EXPECT_EQ(source_mac(reply), c.answer);
    EXPECT_EQ(reply[21], 2);  // an ARP reply
    EXPECT_TRUE(std::equal(c.answer.begin(), c.answer.end(), reply.begin() + 22));
    EXPECT_TRUE(std::equal(c.target.begin(), c.target.end(), reply.begin() + 28));
  }
  sent.clear();
  gateway->deliver(who_has({10, 0, 0, 77}));  // a guest's address is the guest's to answer
  EXPECT_TRUE(sent.empty());
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(sent.empty());
}

TEST_F(SlirpGatewayTest, LeavesDhcpToTheRelay) {
  auto gateway = start();
  ASSERT_TRUE(gateway);
  gateway->deliver(testing::client_request(kGuestMac, {}));
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(sent.empty());
}

// One address, one MAC: the relay's DHCP server answers from the gateway's address, so its
// replies come from the MAC the engine gives that address in ARP, and a broadcast request sent to
// that MAC is the server's.
TEST_F(SlirpGatewayTest, TheRelaysDhcpRepliesComeFromTheMacTheGatewayAnswersArpWith) {
  auto gateway = start();
  ASSERT_TRUE(gateway);
  gateway->deliver(who_has({10, 0, 0, 1}));
  ASSERT_EQ(sent.size(), 1u);
  const MacAddress arp_answer = source_mac(sent[0]);

  const Subnet subnet;
  const DhcpServer server(subnet, with_gateway({.enabled = true}, subnet));
  const auto answer = server.answer(testing::client_request(kGuestMac, {}), {kGuestMac, kGuestIp});
  ASSERT_TRUE(answer.reply);
  const auto offer = testing::parse_reply(*answer.reply);
  EXPECT_EQ(offer.endpoints.source_mac, arp_answer);
  EXPECT_EQ(offer.endpoints.source_ip, server.server_identifier());
  protocol::Bytes to_gateway_mac = testing::client_request(kGuestMac, {});
  std::copy(arp_answer.begin(), arp_answer.end(), to_gateway_mac.begin());
  EXPECT_TRUE(server.is_addressed_to_server(to_gateway_mac));
}

TEST_F(SlirpGatewayTest, AForwardWhoseHostPortIsTakenStopsTheStart) {
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = holder.local_endpoint().port();
  GatewaySettings settings;
  settings.forwards = {
      {.udp = false, .host_port = port, .guest_address = kGuestIp, .guest_port = 80}};
  auto started = SlirpGateway::start(io.get_executor(), settings, [](auto) {});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text.find("127.0.0.1:" + std::to_string(port)), std::string::npos)
      << started.error().text;
}

TEST_F(SlirpGatewayTest, AFreeHostPortIsBoundOnLoopback) {
  std::uint16_t port = 0;
  {
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  GatewaySettings settings;
  settings.forwards = {
      {.udp = false, .host_port = port, .guest_address = kGuestIp, .guest_port = 80}};
  auto gateway = start(settings);
  ASSERT_TRUE(gateway);
  asio::ip::tcp::acceptor again(io);
  again.open(asio::ip::tcp::v4());
  asio::error_code ec;
  again.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_EQ(ec, asio::error::address_in_use);
}

}  // namespace
}  // namespace torvane::relay
