/*
 * Feeds the relay bad or misplaced input and checks that it does no harm. A table of malformed
 * datagrams is run against a new relay for each row, comparing the drop counters before and after
 * and then sending a good frame to show that the session still works. Two further tests cover
 * session ids that are unknown or opened twice.
 */
#include <gtest/gtest.h>

#include "relay_harness.hpp"

namespace torvane::relay::testing {
namespace {

const MacAddress kMacA = {0x52, 0x54, 0, 0, 0, 0xa};
const MacAddress kMacB = {0x52, 0x54, 0, 0, 0, 0xb};

struct GarbageCase {
  const char* name;
  Bytes datagram;
  // A pointer to member lets each row name its counter, so one loop can check them all.
  std::uint64_t DropCounters::*counter;  // the drop it counts as; null for none
};

// Each input is dropped without an answer, without reaching the other session, and without
// harming the sender's session.
TEST(RelayGarbage, BadInputIsDroppedAndCounted) {
  // A chunk starts with type 2, a two-byte frame id, an index and a count. The runt chunk has
  // index 0 of 1, so it completes a 3-byte frame. Bytes(14, 0x01) is the type byte and 13 frame
  // bytes, one short of an Ethernet header.
  const GarbageCase cases[] = {
      {"empty datagram", {}, &DropCounters::empty_datagram},
      {"unknown type 3", {0x03, 'x'}, &DropCounters::unknown_type},
      {"unknown type 0xff", {0xff}, &DropCounters::unknown_type},
      {"control without text", {0x00}, &DropCounters::bad_control},
      {"malformed json", control_datagram(R"({"type":"Register","mac":[)"),
       &DropCounters::bad_control},
      {"json not an object", control_datagram("[1,2,3]"), &DropCounters::bad_control},
      {"unknown control type", control_datagram(R"({"type":"Hello"})"), &DropCounters::bad_control},
      {"client-bound message", control_datagram(R"({"type":"Assigned","ip":[10,0,0,9]})"),
       &DropCounters::bad_control},
      {"register with short mac", control_datagram(R"({"type":"Register","mac":[1,2,3]})"),
       &DropCounters::bad_control},
      {"register with big octet", control_datagram(R"({"type":"Register","mac":[1,2,3,4,5,300]})"),
       &DropCounters::bad_control},
      {"invalid utf-8", control_datagram("{\"type\":\"\xc3\x28\"}"), &DropCounters::bad_control},
      {"chunk header only 4 bytes", {0x02, 0x00, 0x01, 0x00}, &DropCounters::truncated_chunk},
      {"chunk type byte only", {0x02}, &DropCounters::truncated_chunk},
      {"chunk of a runt frame", {0x02, 0x00, 0x01, 0x00, 0x01, 1, 2, 3}, &DropCounters::runt_frame},
      {"empty frame", {0x01}, &DropCounters::runt_frame},
      {"13-byte frame", Bytes(14, 0x01), &DropCounters::runt_frame},
      {"chunk index out of range", {0x02, 0x00, 0x02, 0x05, 0x02, 1, 2}, nullptr},
      {"chunk count zero", {0x02, 0x00, 0x03, 0x00, 0x00, 1, 2}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayHarness h;
    h.join(1, kMacA);
    h.join(2, kMacB);
    // This has to be a copy, since a reference would follow the counters as they change.
    const RelayCounters before = h.relay.counters();
    h.deliver(1, c.datagram);
    EXPECT_TRUE(h.received(1).empty());
    EXPECT_TRUE(h.received(2).empty());
    // The two rows with a bad chunk index or count name no counter, so for them only the silence
    // and the surviving session are checked.
    if (c.counter) {
      EXPECT_EQ(h.relay.counters().drops.*c.counter, before.drops.*c.counter + 1);
    }
    EXPECT_EQ(h.relay.counters().frames_out, 0u);
    EXPECT_EQ(h.relay.mac_of(1), kMacA) << "registration survives";

    // The session still works.
    const Bytes frame = ethernet_frame(kMacB, kMacA, 60);
    h.send_frame(1, frame);
    EXPECT_EQ(h.frames(2), std::vector<Bytes>{frame});
  }
}

TEST(RelayGarbage, DatagramsForUnknownSessionsAreIgnored) {
  RelayHarness h;
  h.join(1, kMacA);
  h.relay.on_datagram(42, register_datagram(kMacB), h.now);
  h.relay.on_session_closed(42);
  EXPECT_TRUE(h.received(1).empty());
  // Only the datagram counts; closing an unknown session changes nothing.
  EXPECT_EQ(h.relay.counters().drops.unknown_session, 1u);
  EXPECT_EQ(h.relay.session_count(), 1u);
}

TEST(RelayGarbage, ReopeningAnOpenIdStartsAFreshSession) {
  RelayHarness h;
  h.join(1, kMacA);
  // join() opens id 1 again without closing it first.
  h.join(1, kMacB);
  EXPECT_EQ(h.relay.session_count(), 1u);
  EXPECT_EQ(h.relay.mac_of(1), kMacB);
  EXPECT_EQ(h.relay.address_of(1), (Ipv4Address{10, 0, 0, 3}));
  EXPECT_EQ(h.relay.counters().takeovers, 0u);
}

}  // namespace
}  // namespace torvane::relay::testing
