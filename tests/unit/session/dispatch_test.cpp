/*
 * Feeds single datagrams to dispatch_datagram and checks where each one ends up. The first byte
 * selects the path: 0x00 is a control message that may change ClientShared, 0x01 a whole frame for
 * the inbound queue, and 0x02 a chunk for the reassembly table, which yields a frame once
 * complete. The fixture owns all three targets, so a test can prepare them beforehand and inspect
 * them afterwards. Log lines are part of the expected behaviour, including their absence when
 * something is dropped silently.
 */
#include "session/dispatch.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "fake_transport.hpp"
#include "log_capture.hpp"
#include "protocol/chunking.hpp"

namespace torvane::session {
namespace {

using fake::control_datagram;
using fake::LogCapture;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::instance().clear(); }

  void dispatch(transport::Datagram datagram) {
    // The targets are put together again on each call, so a test that replaces `inbound` gets its
    // new sender used from the next datagram on.
    dispatch_datagram(std::move(datagram), DispatchTargets{shared, inbound.sender, reassembly});
  }

  std::vector<Bytes> frames() {
    std::vector<Bytes> out;
    // Takes until the queue has no item to give, so a second call returns only the frames that
    // arrived since the first.
    for (TakeResult taken = inbound.receiver.try_take(); taken.status == TakeStatus::Item;
         taken = inbound.receiver.try_take()) {
      out.push_back(std::move(taken.item));
    }
    return out;
  }

  ClientShared shared;
  Channel inbound = make_channel();
  protocol::ReassemblyTable reassembly;
};

TEST_F(Dispatch, FrameGoesToTheInboundQueueWithoutItsTypeByte) {
  dispatch({0x01, 0xAA, 0xBB});
  dispatch({0x01});
  // A lone type byte is a valid frame with no content: it is queued as an empty frame, not
  // dropped.
  EXPECT_EQ(frames(), (std::vector<Bytes>{{0xAA, 0xBB}, {}}));
  EXPECT_TRUE(LogCapture::instance().lines().empty());
}

TEST_F(Dispatch, ChunksAreDeliveredOnceTheFrameIsCompleteAndLogged) {
  Bytes frame(1801);
  // Neighbouring bytes differ by 7 modulo 256, so the pattern repeats only every 256 bytes and
  // misplaced data is likely to show in the comparison.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  auto chunks = protocol::make_chunk_datagrams(frame, 0x1234);
  ASSERT_EQ(chunks.size(), 3u);

  // The last chunk comes first and the middle one last, so completion can't depend on arrival
  // order.
  dispatch(chunks[2]);
  dispatch(chunks[0]);
  EXPECT_TRUE(frames().empty());
  dispatch(chunks[1]);
  EXPECT_EQ(frames(), (std::vector<Bytes>{frame}));

  const auto lines = LogCapture::instance().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_EQ(lines[0].text, "[WebTransport] Reassembled 1801 byte frame from 3 chunks");
}

TEST_F(Dispatch, ShortChunkIsDropped) {
  dispatch({0x02, 0x00, 0x01, 0x00});
  EXPECT_TRUE(frames().empty());
  // The type byte and three more are too few for a chunk, and no half-filled entry may stay behind
  // in the table.
  EXPECT_EQ(reassembly.entries(), 0u);
}

TEST_F(Dispatch, AssignedSetsRegisteredAndTheAddress) {
  dispatch(control_datagram(R"({"type":"Assigned","ip":[10,0,0,2]})"));
  EXPECT_TRUE(shared.registered);
  EXPECT_EQ(shared.assigned_address.get(), (Ipv4Address{10, 0, 0, 2}));
}

TEST_F(Dispatch, AssignedWithoutAnAddressKeepsThePreviousOne) {
  // Set beforehand, so that an Assigned message without "ip" would be caught if it cleared the
  // address.
  shared.assigned_address.set({192, 168, 1, 9});
  dispatch(control_datagram(R"({"type":"Assigned"})"));
  EXPECT_TRUE(shared.registered);
  EXPECT_EQ(shared.assigned_address.get(), (Ipv4Address{192, 168, 1, 9}));
}

TEST_F(Dispatch, OtherControlMessagesChangeNothing) {
  dispatch(control_datagram(R"({"type":"Heartbeat"})"));
  // A control type byte with no body after it is ignored without a warning, unlike an unknown
  // type.
  dispatch({0x00});
  EXPECT_FALSE(shared.registered);
  EXPECT_FALSE(shared.assigned_address.get().has_value());
  EXPECT_TRUE(LogCapture::instance().lines().empty());
}

TEST_F(Dispatch, UnknownTypeIsWarnedInDecimalAndDropped) {
  dispatch({0x03, 0x01});
  // 255 must appear as a number, not as a character or a negative value.
  dispatch({0xFF});
  dispatch({0x07});
  const auto lines = LogCapture::instance().lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].text, "[WebTransport] Unknown message type: 3");
  EXPECT_EQ(lines[1].text, "[WebTransport] Unknown message type: 255");
  EXPECT_EQ(lines[2].text, "[WebTransport] Unknown message type: 7");
  EXPECT_TRUE(frames().empty());
}

TEST_F(Dispatch, EmptyPayloadIsIgnoredSilently) {
  dispatch({});
  EXPECT_TRUE(frames().empty());
  EXPECT_FALSE(shared.registered);
  EXPECT_TRUE(LogCapture::instance().lines().empty());
}

TEST_F(Dispatch, FrameRefusedByAFullQueueIsDroppedSilently) {
  auto bounded = make_channel(ChannelBounds{.max_items = 1});
  // Sender and receiver are replaced together, since both belong to the same channel.
  inbound = std::move(bounded);
  dispatch({0x01, 1});
  dispatch({0x01, 2});
  dispatch({0x01, 3});
  // The queue keeps the oldest frame: with room for one, frame 1 stays and frames 2 and 3 are
  // refused and counted.
  EXPECT_EQ(inbound.receiver.dropped(), 2u);
  EXPECT_EQ(frames(), (std::vector<Bytes>{{1}}));
  EXPECT_TRUE(LogCapture::instance().lines().empty());
}

TEST_F(Dispatch, FrameForAReleasedReceiverIsDroppedSilently) {
  inbound.receiver.reset();
  dispatch({0x01, 1});
  // The parentheses matter: Bytes(951, 5) is 951 bytes of value 5, while braces would make a list
  // of two elements.
  const auto chunks = protocol::make_chunk_datagrams(Bytes(951, 5), 1);
  for (const auto& chunk : chunks) dispatch(chunk);
  // The reassembly line is written before the push is refused.
  EXPECT_EQ(LogCapture::instance().texts(),
            (std::vector<std::string>{"[WebTransport] Reassembled 951 byte frame from 2 chunks"}));
}

}  // namespace
}  // namespace torvane::session
