#include <gtest/gtest.h>

#include "relay_harness.hpp"

namespace torvane::relay::testing {
namespace {

const MacAddress kMacA = {0x52, 0x54, 0, 0, 0, 0xa};
const MacAddress kMacB = {0x52, 0x54, 0, 0, 0, 0xb};
const MacAddress kMacC = {0x52, 0x54, 0, 0, 0, 0xc};

std::uint64_t total_size(const std::vector<Bytes>& datagrams) {
  std::uint64_t total = 0;
  for (const Bytes& d : datagrams) total += d.size();
  return total;
}

// The byte counts are what the sessions' sinks were handed and what the sessions delivered,
// control answers, whole frames, chunked floods and dropped datagrams alike.
TEST(RelayByteCounts, CountEveryPayloadHandedOverAndReceived) {
  RelayHarness h;
  std::uint64_t delivered = 0;
  const auto deliver = [&](SessionId id, const Bytes& datagram) {
    delivered += datagram.size();
    h.deliver(id, datagram);
  };
  for (const auto& [id, mac] : {std::pair{1, kMacA}, {2, kMacB}, {3, kMacC}}) {
    h.open(id);
    deliver(id, register_datagram(mac));
  }
  deliver(1, protocol::make_frame_datagram(ethernet_frame(kMacB, kMacA, 60)));
  for (const Bytes& chunk :
       protocol::make_chunk_datagrams(ethernet_frame(kBroadcastMac, kMacA, 3000), 7)) {
    deliver(1, chunk);
  }
  deliver(2, Bytes{0x7f, 1, 2, 3});  // an unknown type, dropped: its bytes came in all the same

  std::uint64_t handed_over = 0;
  for (const SessionId id : {1, 2, 3}) handed_over += total_size(h.received(id));
  EXPECT_EQ(h.relay.counters().bytes_in, delivered);
  EXPECT_EQ(h.relay.counters().bytes_out, handed_over);
  EXPECT_GT(handed_over, 2 * 3000u) << "the chunked broadcast reached two sessions";
}

}  // namespace
}  // namespace torvane::relay::testing
