// The NAT engine behind its wrapper, without a namespace: it answers ARP for the gateway's and the
// DNS forwarder's addresses with their own MACs and for nothing else, leaves DHCP to the relay,
// and refuses to start with a host port it cannot bind; behind the relay, a guest cannot reach
// this host's loopback through it by addressing loopback directly.

#include "relay/slirp_gateway.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "dhcp_testing.hpp"
#include "relay/arp_responder.hpp"
#include "relay/dhcp_server.hpp"
#include "relay/ethernet.hpp"
#include "relay/udp_frame.hpp"
#include "relay_harness.hpp"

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

namespace torvane::relay {
namespace {

// A guest's TCP SYN from 10.0.0.2:40000 to the address and port, with both checksums.
protocol::Bytes syn_to(const MacAddress& destination, const Ipv4Address& to, std::uint16_t port) {
  protocol::Bytes frame(destination.begin(), destination.end());
  frame.insert(frame.end(), kGuestMac.begin(), kGuestMac.end());
  frame.insert(frame.end(), {0x08, 0x00});
  const std::size_t ip = frame.size();
  frame.insert(frame.end(), {0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0});
  frame.insert(frame.end(), kGuestIp.begin(), kGuestIp.end());
  frame.insert(frame.end(), to.begin(), to.end());
  const std::uint16_t header_sum = internet_checksum(std::span(frame).subspan(ip, 20));
  frame[ip + 10] = static_cast<std::uint8_t>(header_sum >> 8);
  frame[ip + 11] = static_cast<std::uint8_t>(header_sum);
  const std::size_t tcp = frame.size();
  frame.insert(frame.end(), {0x9c,
                             0x40,
                             static_cast<std::uint8_t>(port >> 8),
                             static_cast<std::uint8_t>(port),
                             0,
                             0,
                             0,
                             1,
                             0,
                             0,
                             0,
                             0,
                             0x50,
                             0x02,
                             0xff,
                             0xff,
                             0,
                             0,
                             0,
                             0});
  std::uint32_t pseudo = 6 + 20;  // protocol and TCP length, then the two addresses
  for (std::size_t i = ip + 12; i < ip + 20; i += 2) pseudo += (frame[i] << 8) | frame[i + 1];
  const std::uint16_t tcp_sum = internet_checksum(std::span(frame).subspan(tcp), pseudo);
  frame[tcp + 16] = static_cast<std::uint8_t>(tcp_sum >> 8);
  frame[tcp + 17] = static_cast<std::uint8_t>(tcp_sum);
  return frame;
}

// The engine hands a packet for 127.0.0.0/8 or 0.0.0.0/8 to this host's own loopback, whatever
// its host-loopback switch (which covers the gateway's address only): such frames must never
// reach it. Here a guest sends a SYN and a datagram straight to this host's loopback services
// through a relay with the real engine attached: nothing reaches them, and no SYN-ACK comes back.
TEST(GatewayHostLoopback, AGuestThatAddressesItDirectlyReachesNothing) {
  asio::io_context io;
  RelayConfig config;
  config.flood_rate = 0;
  const MacAddress gateway_port_mac = gateway_mac({10, 0, 0, 1});
  config.gateway_macs = {gateway_port_mac, gateway_mac({10, 0, 0, 254})};
  testing::RelayHarness h(config);
  auto started = SlirpGateway::start(
      io.get_executor(), {},
      [&h](std::span<const std::uint8_t> frame) { h.relay.on_gateway_frame(frame); });
  ASSERT_TRUE(started) << started.error().text;
  auto gateway = std::move(started).value();
  h.relay.attach_gateway(gateway.get());
  h.join(1, kGuestMac);
  ASSERT_EQ(h.relay.address_of(1), kGuestIp);
  h.send_frame(1, who_has({10, 0, 0, 1}));  // the engine learns the guest's MAC from it

  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  listener.non_blocking(true);
  asio::ip::udp::socket datagrams(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::uint16_t tcp_port = listener.local_endpoint().port();
  const std::uint16_t udp_port = datagrams.local_endpoint().port();
  const protocol::Bytes payload = {'h', 'i'};
  const Ipv4Address host_only[] = {{127, 0, 0, 1}, {0, 0, 0, 0}, {127, 1, 2, 3}};
  for (const Ipv4Address& to : host_only) {
    for (const MacAddress& via : {gateway_port_mac, kBroadcastMac}) {
      h.send_frame(1, syn_to(via, to, tcp_port));
      h.send_frame(1, build_udp_frame({.destination_mac = via,
                                       .source_mac = kGuestMac,
                                       .destination_ip = to,
                                       .source_ip = kGuestIp,
                                       .destination_port = udp_port,
                                       .source_port = 5555},
                                      payload));
    }
  }
  io.run_for(std::chrono::milliseconds(300));

  EXPECT_EQ(datagrams.available(), 0u);
  asio::error_code ec;
  asio::ip::tcp::socket accepted(io);
  listener.accept(accepted, ec);
  EXPECT_EQ(ec, asio::error::would_block);
  for (const protocol::Bytes& frame : h.frames(1)) {
    const bool tcp = frame.size() > 23 && frame[12] == 0x08 && frame[13] == 0x00 && frame[23] == 6;
    EXPECT_FALSE(tcp) << "a TCP segment came back";
  }
  EXPECT_EQ(h.relay.counters().drops.gateway_host_only, 12u);
}

TEST(GatewayHostLoopback, OnlyThisHostsOwnAddressesAreHostOnly) {
  const auto to = [](Ipv4Address address) {
    return build_udp_frame({.destination_mac = kBroadcastMac,
                            .source_mac = kGuestMac,
                            .destination_ip = address,
                            .source_ip = kGuestIp,
                            .destination_port = 9,
                            .source_port = 9},
                           {});
  };
  for (const Ipv4Address& address : {Ipv4Address{127, 0, 0, 1}, Ipv4Address{127, 255, 255, 255},
                                     Ipv4Address{0, 0, 0, 0}, Ipv4Address{0, 1, 2, 3}})
    EXPECT_TRUE(is_host_only_destination(to(address)));
  for (const Ipv4Address& address : {Ipv4Address{10, 0, 0, 1}, Ipv4Address{128, 0, 0, 1},
                                     Ipv4Address{1, 0, 0, 0}, Ipv4Address{126, 255, 255, 255}})
    EXPECT_FALSE(is_host_only_destination(to(address)));
  protocol::Bytes arp = to({127, 0, 0, 1});
  arp[13] = 0x06;  // the same bytes, but not IPv4
  EXPECT_FALSE(is_host_only_destination(arp));
  EXPECT_FALSE(is_host_only_destination(std::span(arp).first(33)));
}

}  // namespace
}  // namespace torvane::relay
