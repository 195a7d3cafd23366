/*
 * Checks how the relay picks the sessions that get a frame, and how it splits and rejoins frames
 * too long for one datagram. Each test sends frames or raw datagrams as one session, then compares
 * what the other sessions got: received() gives the raw datagrams, frames() the whole frames
 * rebuilt from them. Both pile up until a test clears them, and the relay's counters run on
 * through a test, so expected numbers are totals since the fixture was set up or the last clear.
 * Registration must come before traffic, since frames from a session that has not joined are
 * dropped.
 */
#include <gtest/gtest.h>

#include "relay_harness.hpp"

namespace torvane::relay::testing {
namespace {

const MacAddress kMacA = {0x52, 0x54, 0, 0, 0, 0xa};
const MacAddress kMacB = {0x52, 0x54, 0, 0, 0, 0xb};
const MacAddress kMacC = {0x52, 0x54, 0, 0, 0, 0xc};
const MacAddress kBehindA = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};  // a machine bridged by A
const MacAddress kUnknown = {0x52, 0x54, 0, 0, 0, 0x99};
// This address and the IPv6 one below have the lowest bit of their first byte set (0x01, 0x33),
// which marks a group address in Ethernet; the 0x52 and 0x02 addresses have it clear and are
// unicast.
const MacAddress kMulticast = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
const MacAddress kIpv6Multicast = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};

RelayConfig bridging() {
  RelayConfig config;
  config.max_learned_macs = 2;
  return config;
}

// Three registered sessions (1, 2, 3 with MACs A, B, C) and one (4) that never registered, on a
// relay that lets each session use two MACs besides its own (machines it bridges).
class RelaySwitching : public ::testing::Test {
 protected:
  void SetUp() override {
    h.join(1, kMacA);
    h.join(2, kMacB);
    h.join(3, kMacC);
    h.open(4);
  }

  RelayHarness h{bridging()};
};

TEST_F(RelaySwitching, FloodsGroupAndUnknownToEveryOtherRegisteredSession) {
  const std::pair<const char*, MacAddress> cases[] = {
      {"broadcast", kBroadcastMac},
      {"multicast", kMulticast},
      {"ipv6 multicast", kIpv6Multicast},
      {"unknown unicast", kUnknown},
  };
  for (const auto& [name, destination] : cases) {
    SCOPED_TRACE(name);
    // Without this, each pass would also see the frames of the passes before it, and the exact
    // comparisons below would fail.
    for (auto& [id, peer] : h.peers) peer.received.clear();
    const Bytes frame = ethernet_frame(destination, kMacA, 60);
    h.send_frame(1, frame);
    EXPECT_TRUE(h.received(1).empty()) << "never back to the sender";
    EXPECT_EQ(h.frames(2), std::vector<Bytes>{frame});
    EXPECT_EQ(h.frames(3), std::vector<Bytes>{frame});
    EXPECT_TRUE(h.received(4).empty()) << "unregistered sessions are not flooded to";
  }
  EXPECT_EQ(h.relay.counters().frames_flooded, 4u);
  // The counters are not cleared between cases: four frames flooded, each to sessions 2 and 3,
  // make eight out.
  EXPECT_EQ(h.relay.counters().frames_out, 8u);
}

TEST_F(RelaySwitching, RegisteringAGroupMacDoesNotCaptureItsFrames) {
  h.deliver(4, register_datagram(kBroadcastMac));
  EXPECT_TRUE(h.received(4).empty()) << "refused";
  const Bytes frame = ethernet_frame(kBroadcastMac, kMacA, 60);
  h.send_frame(1, frame);
  EXPECT_EQ(h.frames(2), std::vector<Bytes>{frame});
  EXPECT_EQ(h.frames(3), std::vector<Bytes>{frame});
  EXPECT_TRUE(h.received(4).empty()) << "still unregistered, so not flooded to";
}

TEST_F(RelaySwitching, RegisteredMacIsKnownWithoutLearning) {
  // C has sent no frame yet, so only its registration can tell the relay where this address is.
  // Session 2 staying empty shows that the frame was not flooded.
  const Bytes frame = ethernet_frame(kMacC, kMacA, 100);
  h.send_frame(1, frame);
  EXPECT_EQ(h.frames(3), std::vector<Bytes>{frame});
  EXPECT_TRUE(h.received(2).empty());
  EXPECT_TRUE(h.received(4).empty());
}

TEST_F(RelaySwitching, UnicastGoesOnlyWhereTheSourceWasLearned) {
  // A bridges another machine; its first frame is flooded and teaches the relay where it is.
  h.send_frame(1, ethernet_frame(kBroadcastMac, kBehindA, 60));
  for (auto& [id, peer] : h.peers) peer.received.clear();

  const Bytes reply = ethernet_frame(kBehindA, kMacB, 200);
  h.send_frame(2, reply);
  EXPECT_EQ(h.frames(1), std::vector<Bytes>{reply});
  EXPECT_TRUE(h.received(3).empty());
  EXPECT_TRUE(h.received(2).empty());

  // Another session using the machine's MAC is not believed while session 1 holds it.
  h.send_frame(3, ethernet_frame(kMacB, kBehindA, 60));
  EXPECT_TRUE(h.received(2).empty());
  EXPECT_EQ(h.relay.counters().drops.source_held_elsewhere, 1u);
  for (auto& [id, peer] : h.peers) peer.received.clear();
  // Sending the reply again shows that the refused frame did not move the entry: it still goes to
  // session 1 and not to session 3.
  h.send_frame(2, reply);
  EXPECT_EQ(h.frames(1), std::vector<Bytes>{reply});
  EXPECT_TRUE(h.received(3).empty());

  // Once session 1 is gone, the machine may show up behind session 3.
  h.relay.on_session_closed(1);
  h.send_frame(3, ethernet_frame(kMacB, kBehindA, 60));
  for (auto& [id, peer] : h.peers) peer.received.clear();
  h.send_frame(2, reply);
  EXPECT_EQ(h.frames(3), std::vector<Bytes>{reply});
}

TEST_F(RelaySwitching, UnregisteredSessionIsNeitherSwitchedNorLearned) {
  const MacAddress mac4 = {0x52, 0x54, 0, 0, 0, 4};
  h.send_frame(4, ethernet_frame(kMacA, mac4, 60));
  h.send_frame(4, ethernet_frame(kBroadcastMac, mac4, 2000));
  for (const auto& [id, peer] : h.peers) EXPECT_TRUE(peer.received.empty()) << id;
  // Drops are counted per datagram here, because the sender is turned away before any reassembly:
  // 60 bytes fit in one datagram and 2000 bytes need three (900, 900, 200). That is also why
  // frames_in stays at 0.
  EXPECT_EQ(h.relay.counters().drops.frame_unregistered, 4u) << "one Frame and three Chunks";
  EXPECT_EQ(h.relay.counters().frames_in, 0u);
  // The count includes the addresses the three sessions registered, so 3 means that nothing was
  // added for session 4.
  EXPECT_EQ(h.relay.learned_mac_count(), 3u);
  const Bytes reply = ethernet_frame(mac4, kMacA, 60);
  h.send_frame(1, reply);
  EXPECT_TRUE(h.received(4).empty()) << "unknown, flooded to registered sessions only";
  EXPECT_EQ(h.frames(2), std::vector<Bytes>{reply});
}

TEST_F(RelaySwitching, UnicastToTheSendersOwnMacIsDropped) {
  // The destination is known, but it sits behind the session that sent the frame. The relay
  // neither echoes it nor falls back to flooding, and counts it under no_destination.
  h.send_frame(1, ethernet_frame(kMacA, kMacA, 60));
  for (const auto& [id, peer] : h.peers) EXPECT_TRUE(peer.received.empty()) << id;
  EXPECT_EQ(h.relay.counters().drops.no_destination, 1u);
}

TEST_F(RelaySwitching, LearnedMacsOfAClosedSessionAreForgotten) {
  // The destination plays no part in learning: this unicast to B is enough to tie the source
  // address to session 1.
  h.send_frame(1, ethernet_frame(kMacB, kBehindA, 60));
  h.relay.on_session_closed(1);
  for (auto& [id, peer] : h.peers) peer.received.clear();
  const Bytes frame = ethernet_frame(kBehindA, kMacB, 60);
  h.send_frame(2, frame);
  EXPECT_EQ(h.frames(3), std::vector<Bytes>{frame}) << "unknown again, so flooded";
}

TEST_F(RelaySwitching, FramesShorterThanAnEthernetHeaderAreDropped) {
  // An Ethernet header is 14 bytes: two 6-byte addresses and a 2-byte type. Six bytes of 0xff
  // already spell a full broadcast destination, yet the frame must still be dropped, as must one
  // of 13 bytes.
  for (std::size_t size : {0u, 1u, 6u, 13u}) {
    SCOPED_TRACE(size);
    h.send_frame(1, Bytes(size, 0xff));
  }
  for (const auto& [id, peer] : h.peers) EXPECT_TRUE(peer.received.empty()) << id;
  EXPECT_EQ(h.relay.counters().drops.runt_frame, 4u);

  // Exactly 14 bytes is the smallest frame accepted, even with no payload behind the header.
  const Bytes header_only = ethernet_frame(kBroadcastMac, kMacA, 14);
  h.send_frame(1, header_only);
  EXPECT_EQ(h.frames(2), std::vector<Bytes>{header_only});
}

TEST_F(RelaySwitching, ChunkedFrameIsReassembledAndRechunkedUnderTheRelaysIds) {
  const Bytes frame = ethernet_frame(kMacB, kMacA, 1801);
  h.send_frame(1, frame, /*frame_id=*/0x1234);
  const auto& datagrams = h.received(2);
  ASSERT_EQ(datagrams.size(), 3u);
  // 1801 bytes is one more than two full chunks hold, so the third carries a single byte.
  const std::size_t payloads[] = {900, 900, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto chunk = protocol::parse_chunk(datagrams[i]);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(datagrams[i][0], 0x02);
    EXPECT_EQ(chunk->frame_id, 0) << "the relay's own first id for this session";
    EXPECT_EQ(chunk->index, i);
    EXPECT_EQ(chunk->count, 3);
    EXPECT_EQ(chunk->payload.size(), payloads[i]);
  }
  EXPECT_EQ(h.frames(2), std::vector<Bytes>{frame});
  EXPECT_TRUE(h.received(3).empty());

  // Each destination counts its own ids: B's next chunked frame is 1, C's first is 0.
  const Bytes flood = ethernet_frame(kBroadcastMac, kMacA, 951);
  h.send_frame(1, flood, 0x1235);
  // Session 2 was not cleared, so its list holds three chunks of the first frame and two of the
  // flood (900 + 51 bytes). Index 3 is therefore the first chunk of the second frame.
  ASSERT_EQ(h.received(2).size(), 5u);
  EXPECT_EQ(protocol::parse_chunk(h.received(2)[3])->frame_id, 1);
  ASSERT_EQ(h.received(3).size(), 2u);
  EXPECT_EQ(protocol::parse_chunk(h.received(3)[0])->frame_id, 0);
  EXPECT_EQ(h.frames(2), (std::vector<Bytes>{frame, flood}));
  EXPECT_EQ(h.frames(3), std::vector<Bytes>{flood});
}

TEST_F(RelaySwitching, ChunksOfInterleavedFramesFromTwoSessionsStayApart) {
  // Both senders use frame id 7 at the same time: reassembly is per session.
  const Bytes from_a = ethernet_frame(kMacC, kMacA, 2000);
  const Bytes from_b = ethernet_frame(kMacC, kMacB, 1500);
  const auto chunks_a = protocol::make_chunk_datagrams(from_a, 7);
  const auto chunks_b = protocol::make_chunk_datagrams(from_b, 7);
  // A's frame has three chunks and B's has two, delivered out of order. B's is complete at the
  // fourth delivery and A's only at the fifth, so C gets from_b first. If chunks were matched by
  // id alone, the two frames would mix.
  h.deliver(1, chunks_a[2]);
  h.deliver(2, chunks_b[1]);
  h.deliver(1, chunks_a[0]);
  h.deliver(2, chunks_b[0]);
  h.deliver(1, chunks_a[1]);
  EXPECT_EQ(h.frames(3), (std::vector<Bytes>{from_b, from_a}));
}

TEST_F(RelaySwitching, WholeFrameSizesFollowTheClientsRules) {
  const struct {
    std::size_t size;
    std::size_t datagrams;
    std::size_t first_datagram;
  } cases[] = {{14, 1, 15}, {950, 1, 951}, {951, 2, 905}, {1800, 2, 905}, {1801, 3, 905}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    h.received(3).clear();
    const Bytes frame = ethernet_frame(kMacC, kMacA, c.size);
    // Sent whole in one Frame datagram, even where a client would chunk it.
    h.deliver(1, protocol::make_frame_datagram(frame));
    ASSERT_EQ(h.received(3).size(), c.datagrams);
    EXPECT_EQ(h.received(3)[0].size(), c.first_datagram);
    EXPECT_EQ(h.frames(3), std::vector<Bytes>{frame});
  }
}

TEST_F(RelaySwitching, FrameTooLargeForChunksIsDropped) {
  // 230 chunks of 1000 bytes: 230,000 bytes, over the 229,500 that 255 chunks of 900 carry.
  constexpr std::size_t kChunks = 230;
  Bytes frame = ethernet_frame(kMacB, kMacA, kChunks * 1000);
  for (std::size_t i = 0; i < kChunks; ++i) {
    // The chunk header is built by hand: type 0x02, frame id 0x0009 high byte first, index, count.
    // This allows 1000-byte payloads, larger than the 900 the relay sends. Going out, 230,000
    // bytes would need 256 chunks, one more than the count byte can hold.
    Bytes datagram{0x02, 0x00, 0x09, static_cast<std::uint8_t>(i), kChunks};
    datagram.insert(datagram.end(), frame.begin() + i * 1000, frame.begin() + (i + 1) * 1000);
    h.deliver(1, datagram);
  }
  EXPECT_TRUE(h.received(2).empty());
  EXPECT_EQ(h.relay.counters().drops.oversize_frame, 1u);
  // The frame was reassembled and counted as received; it is dropped only on the way out.
  EXPECT_EQ(h.relay.counters().frames_in, 1u);
}

TEST_F(RelaySwitching, CountsFramesInAndOut) {
  h.send_frame(1, ethernet_frame(kMacB, kMacA, 60));
  h.send_frame(1, ethernet_frame(kBroadcastMac, kMacA, 1000));
  const RelayCounters& counters = h.relay.counters();
  EXPECT_EQ(counters.frames_in, 2u);
  // One for the unicast and two for the broadcast to B and C. The 1000-byte broadcast leaves as
  // two chunks per receiver, but frames are counted, not datagrams.
  EXPECT_EQ(counters.frames_out, 3u);
  // A flood counts once however many sessions receive it.
  EXPECT_EQ(counters.frames_flooded, 1u);
}

}  // namespace
}  // namespace torvane::relay::testing
