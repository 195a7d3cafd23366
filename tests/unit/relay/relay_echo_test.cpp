/*
 * Checks the relay's echo mode, in which data datagrams go back to their sender byte for byte
 * while control datagrams are still handled as control. The tests compare the raw datagrams the
 * harness recorded, not decoded frames, because broken ones must come back too.
 */
#include <gtest/gtest.h>

#include "relay_harness.hpp"

namespace torvane::relay::testing {
namespace {

const MacAddress kMacA = {0x52, 0x54, 0, 0, 0, 0xa};
const MacAddress kMacB = {0x52, 0x54, 0, 0, 0, 0xb};

RelayConfig echo_config() {
  RelayConfig config;
  config.echo = true;
  return config;
}

TEST(RelayEcho, DataDatagramsComeBackUnchangedToTheSenderOnly) {
  RelayHarness h(echo_config());
  h.join(1, kMacA);
  h.join(2, kMacB);
  // At this size the frame splits into at least three chunks, which the list below sends out of
  // order.
  const Bytes big = ethernet_frame(kBroadcastMac, kMacA, 1801);
  auto chunks = protocol::make_chunk_datagrams(big, 0xbeef);
  std::vector<Bytes> sent = {
      protocol::make_frame_datagram(ethernet_frame(kMacB, kMacA, 60)),
      protocol::make_frame_datagram({}),  // not even an Ethernet header
      {0x02, 0x00},                       // a truncated chunk
      chunks[2],
      chunks[0],
      chunks[1],  // out of order, with the sender's id
  };
  h.deliver_all(1, sent);
  // join() cleared the Assigned answer, so the record holds the echoes alone, in sending order.
  EXPECT_EQ(h.received(1), sent);
  EXPECT_TRUE(h.received(2).empty());
  EXPECT_EQ(h.relay.counters().echoed, sent.size());
}

TEST(RelayEcho, RegisterIsStillAnsweredAndOtherControlIsNotEchoed) {
  RelayHarness h(echo_config());
  h.open(1);
  h.deliver(1, register_datagram(kMacA));
  h.deliver(1, control_datagram(R"({"type":"Heartbeat"})"));
  h.deliver(1, control_datagram("garbage"));
  h.deliver(1, {0x05, 0x01});
  h.deliver(1, {});
  ASSERT_EQ(h.received(1).size(), 1u);
  EXPECT_EQ(text_of(h.received(1)[0]), R"({"type":"Assigned","ip":[10,0,0,2]})");
}

}  // namespace
}  // namespace torvane::relay::testing
