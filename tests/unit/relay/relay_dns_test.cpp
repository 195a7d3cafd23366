// The gateway's DNS address with an upstream resolver set: guests' UDP queries go to the
// resolver instead of the gateway, answers go to the asking session alone, other TCP and UDP
// there reaches neither, pings still reach the gateway; what is refused or lost is counted.

#include <gtest/gtest.h>

#include "relay/dns_forwarder.hpp"
#include "relay/gateway_config.hpp"
#include "relay/udp_frame.hpp"
#include "relay_harness.hpp"

namespace torvane::relay::testing {
namespace {

using namespace std::chrono_literals;

const MacAddress kMacA = {0x52, 0x54, 0, 0, 8, 0xa};
const MacAddress kMacB = {0x52, 0x54, 0, 0, 8, 0xb};
const Ipv4Address kDnsAddress = {10, 0, 0, 254};
// The MACs are derived from the addresses, so the gateway and its DNS address each have their own.
const MacAddress kGatewayMac = gateway_mac({10, 0, 0, 1});
const MacAddress kDnsMac = gateway_mac(kDnsAddress);

struct RecordingPort : FramePort {
  void deliver(std::span<const std::uint8_t> frame) override {
    // The span is copied because the tests read the frames after the call has returned.
    frames.emplace_back(frame.begin(), frame.end());
  }
  std::vector<Bytes> frames;
};

// A query for "a.test", type A, with the given transaction id.
Bytes query_message(std::uint16_t id) {
  // The 12-byte header holds the id with its high byte first, flags 0x0100 (recursion desired) and
  // a count of one question. The name follows as length-prefixed labels, 1 "a" 4 "test" 0, then
  // type 1 (A) and class 1 (IN).
  return {static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          0x01,
          0x00,
          0,
          1,
          0,
          0,
          0,
          0,
          0,
          0,
          1,
          'a',
          4,
          't',
          'e',
          's',
          't',
          0,
          0,
          1,
          0,
          1};
}

Bytes query_frame(const MacAddress& from, const Ipv4Address& from_ip,
                  const MacAddress& to = kDnsMac) {
  // The destination IP is the DNS address whatever the MAC, so tests can vary the MAC alone. Port
  // 41000 and id 0x4242 are what the answer must bring back to the guest.
  return build_udp_frame({.destination_mac = to,
                          .source_mac = from,
                          .destination_ip = kDnsAddress,
                          .source_ip = from_ip,
                          .destination_port = kDnsPort,
                          .source_port = 41000},
                         query_message(0x4242));
}

// The resolver's answer to what went upstream: the query with QR set and four bytes more.
Bytes answer_to(const Bytes& upstream) {
  // Starting from the upstream copy keeps the id the relay sent, which may differ from the
  // guest's. QR is the top bit of byte 2, so 0x01 becomes 0x81.
  Bytes answer = upstream;
  answer[2] |= 0x80;
  answer.insert(answer.end(), {10, 0, 0, 1});
  return answer;
}

class RelayDns : public ::testing::Test {
 protected:
  static RelayConfig config(RelayDns* self) {
    RelayConfig c;
    c.dhcp.enabled = true;
    c.flood_rate = 0;
    c.gateway_macs = {kGatewayMac, kDnsMac};
    // The resolver is played by this callback, which records each query and then reports success
    // or failure as upstream_works stands at that moment.
    c.dns_upstream = [self](std::span<const std::uint8_t> query) {
      self->upstream.emplace_back(query.begin(), query.end());
      return self->upstream_works;
    };
    c.dns_limits.timeout = 5s;
    return c;
  }
  void SetUp() override {
    h.relay.attach_gateway(&port);
    h.join(1, kMacA);
    h.join(2, kMacB);
  }

  // This and upstream_works come before h, so they exist before the relay that uses them through
  // the callback and go away after it.
  std::vector<Bytes> upstream;
  bool upstream_works = true;
  RelayHarness h{config(this)};
  RecordingPort port;
};

TEST_F(RelayDns, AQueryGoesUpstreamAndItsAnswerToTheAskerAlone) {
  h.send_frame(1, query_frame(kMacA, {10, 0, 0, 2}));
  ASSERT_EQ(upstream.size(), 1u);
  EXPECT_TRUE(port.frames.empty());  // the gateway, which would ask this host's resolvers
  EXPECT_TRUE(h.frames(2).empty());
  EXPECT_EQ(h.relay.counters().gateway_dns_queries, 1u);

  h.relay.on_dns_answer(answer_to(upstream[0]));
  const auto frames = h.frames(1);
  ASSERT_EQ(frames.size(), 1u);
  const auto parsed = parse_udp_frame(frames[0]);
  // std::get throws on the wrong alternative, so the parse has to be asserted first.
  ASSERT_TRUE(std::holds_alternative<UdpFrame>(parsed));
  const UdpFrame& answer = std::get<UdpFrame>(parsed);
  EXPECT_EQ(answer.endpoints.source_mac, kDnsMac);
  EXPECT_EQ(answer.endpoints.source_ip, kDnsAddress);
  EXPECT_EQ(answer.endpoints.destination_port, 41000);
  // The guest must see its own id 0x4242 again, whatever id the query had upstream, or its
  // resolver would ignore the answer.
  EXPECT_EQ(answer.payload[0], 0x42);
  EXPECT_EQ(answer.payload[1], 0x42);
  EXPECT_TRUE(h.frames(2).empty());
  EXPECT_EQ(h.relay.counters().gateway_dns_answers, 1u);
}

TEST_F(RelayDns, AQueryBroadcastOrSentToTheGatewaysMacIsTheForwardersToo) {
  h.send_frame(1, query_frame(kMacA, {10, 0, 0, 2}, kBroadcastMac));
  h.send_frame(1, query_frame(kMacA, {10, 0, 0, 2}, kGatewayMac));
  EXPECT_EQ(upstream.size(), 2u);
  EXPECT_TRUE(port.frames.empty());
  EXPECT_TRUE(h.frames(2).empty());
  // To another guest's MAC it is that guest's frame, switched as any other.
  h.send_frame(1, query_frame(kMacA, {10, 0, 0, 2}, kMacB));
  EXPECT_EQ(upstream.size(), 2u);
  EXPECT_EQ(h.frames(2).size(), 1u);
}

TEST_F(RelayDns, OtherTrafficToTheDnsAddressReachesNeitherTheGatewayNorTheResolver) {
  Bytes tcp = query_frame(kMacA, {10, 0, 0, 2});
  // Byte 9 of the IPv4 header, after 14 bytes of Ethernet, is the protocol. Only it changes, from
  // 17 (UDP) to 6 (TCP) here and to 1 (ICMP) below.
  tcp[14 + 9] = 6;
  h.send_frame(1, tcp);
  Bytes icmp = query_frame(kMacA, {10, 0, 0, 2});
  icmp[14 + 9] = 1;
  h.send_frame(1, icmp);
  EXPECT_TRUE(upstream.empty());
  // Only the TCP frame counts as a drop.
  EXPECT_EQ(h.relay.counters().drops.gateway_dns_not_a_query, 1u);
  // Pings are the gateway's to answer.
  EXPECT_EQ(port.frames, std::vector<Bytes>{icmp});
}

TEST_F(RelayDns, AnAnswerForASessionThatWentIsDropped) {
  h.send_frame(1, query_frame(kMacA, {10, 0, 0, 2}));
  ASSERT_EQ(upstream.size(), 1u);
  h.relay.on_session_closed(1);
  h.relay.on_dns_answer(answer_to(upstream[0]));
  // With the asker gone, the answer must not fall to another session or be flooded.
  EXPECT_TRUE(h.frames(2).empty());
  EXPECT_EQ(h.relay.counters().drops.gateway_dns_unmatched, 1u);
  EXPECT_EQ(h.relay.counters().gateway_dns_answers, 0u);
}

TEST_F(RelayDns, LostQueriesAreCountedAtTheTick) {
  h.send_frame(1, query_frame(kMacA, {10, 0, 0, 2}));
  upstream_works = false;
  // The callback records this query too but returns false, so it counts as unsent.
  h.send_frame(2, query_frame(kMacB, {10, 0, 0, 3}));
  EXPECT_EQ(h.relay.counters().drops.gateway_dns_unsent, 1u);
  (void)h.relay.tick(h.now + 4s);
  // The harness clock stands still, so both queries date from h.now and 4 s is short of the 5 s
  // timeout.
  EXPECT_EQ(h.relay.counters().gateway_dns_timeouts, 0u);
  (void)h.relay.tick(h.now + 5s);
  // Both are counted: the query that could not be sent stays pending and times out like the one
  // that was sent.
  EXPECT_EQ(h.relay.counters().gateway_dns_timeouts, 2u);
  // An answer to a query that has timed out finds no asker and is not delivered.
  h.relay.on_dns_answer(answer_to(upstream[0]));
  EXPECT_TRUE(h.frames(1).empty());
}

TEST(RelayDnsOff, WithoutAnUpstreamTheGatewayAnswersAtItsDnsAddress) {
  RelayConfig c;
  c.flood_rate = 0;
  // The DNS MAC still belongs to the gateway, so with no dns_upstream set the query reaches the
  // port unchanged.
  c.gateway_macs = {kGatewayMac, kDnsMac};
  RelayHarness h(c);
  RecordingPort port;
  h.relay.attach_gateway(&port);
  h.join(1, kMacA);
  const Bytes query = query_frame(kMacA, {10, 0, 0, 2});
  h.send_frame(1, query);
  EXPECT_EQ(port.frames, std::vector<Bytes>{query});
}

}  // namespace
}  // namespace torvane::relay::testing
