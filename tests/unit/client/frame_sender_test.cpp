#include "client/frame_sender.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "client/client_handle.hpp"
#include "log_capture.hpp"

namespace torvane::client {
namespace {

using testing_support::LogCapture;

Bytes frame_of(std::size_t size) {
  Bytes frame(size);
  std::iota(frame.begin(), frame.end(), std::uint8_t{7});
  return frame;
}

std::vector<Bytes> drain(DatagramRingReceiver& receiver) {
  std::vector<Bytes> out;
  for (auto taken = receiver.try_take(); taken.status == TakeStatus::Item;
       taken = receiver.try_take()) {
    out.push_back(std::move(taken.item));
  }
  return out;
}

std::uint16_t frame_id_of(const Bytes& chunk) {
  return static_cast<std::uint16_t>(chunk.at(1) << 8 | chunk.at(2));
}

class FrameSenderTest : public testing::Test {
 protected:
  DatagramRing channel = make_datagram_ring(kOutboundBounds);
  DatagramRingReceiver& queued = channel.receiver;
  FrameSender sender{std::move(channel.sender)};
};

TEST_F(FrameSenderTest, SmallFramesBecomeOneFrameDatagram) {
  for (std::size_t size : {0u, 1u, 950u}) {
    const Bytes frame = frame_of(size);
    ASSERT_TRUE(sender.send(frame)) << size;
    const auto datagrams = drain(queued);
    ASSERT_EQ(datagrams.size(), 1u) << size;
    Bytes expected{0x01};
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(datagrams[0], expected) << size;
  }
}

TEST_F(FrameSenderTest, LargeFramesBecomeChunksInIndexOrder) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> payloads;
  };
  const std::vector<Case> cases{{951, {900, 51}},
                                {1800, {900, 900}},
                                {1801, {900, 900, 1}},
                                {229'500, std::vector<std::size_t>(255, 900)}};
  std::uint16_t expected_id = 0;
  for (const Case& c : cases) {
    const Bytes frame = frame_of(c.size);
    ASSERT_TRUE(sender.send(frame)) << c.size;
    const auto chunks = drain(queued);
    ASSERT_EQ(chunks.size(), c.payloads.size()) << c.size;
    Bytes rebuilt;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const Bytes& chunk = chunks[i];
      ASSERT_EQ(chunk.size(), 5 + c.payloads[i]);
      EXPECT_EQ(chunk[0], 0x02);
      EXPECT_EQ(frame_id_of(chunk), expected_id);
      EXPECT_EQ(chunk[3], i);
      EXPECT_EQ(chunk[4], chunks.size());
      rebuilt.insert(rebuilt.end(), chunk.begin() + 5, chunk.end());
    }
    EXPECT_EQ(rebuilt, frame) << c.size;
    ++expected_id;
  }
}

TEST_F(FrameSenderTest, ChunkedFrameIsLoggedOnceWholeFramesNot) {
  LogCapture log;
  ASSERT_TRUE(sender.send(frame_of(950)));
  ASSERT_TRUE(sender.send(frame_of(951)));
  ASSERT_TRUE(sender.send(frame_of(1801)));
  EXPECT_EQ(log.text(),
            "info [WebTransport] Sending 951 bytes in 2 chunks\n"
            "info [WebTransport] Sending 1801 bytes in 3 chunks\n");
}

TEST_F(FrameSenderTest, FrameIdsCountChunkedFramesOnlyAndWrapAfter65535) {
  const Bytes small = frame_of(10);
  const Bytes large = frame_of(1000);
  for (std::uint32_t expected = 0; expected <= 65535; ++expected) {
    ASSERT_TRUE(sender.send(large));
    if (expected % 1000 == 0) {
      ASSERT_TRUE(sender.send(small));  // takes no id
    }
    const auto datagrams = drain(queued);
    ASSERT_EQ(frame_id_of(datagrams.at(0)), expected);
    ASSERT_EQ(frame_id_of(datagrams.at(1)), expected);
  }
  ASSERT_TRUE(sender.send(large));
  EXPECT_EQ(frame_id_of(drain(queued).at(0)), 0);
}

TEST_F(FrameSenderTest, FrameTooLargeForChunkFieldsIsRefusedWithoutTakingAnId) {
  EXPECT_FALSE(sender.send(frame_of(229'501)));
  EXPECT_TRUE(drain(queued).empty());
  ASSERT_TRUE(sender.send(frame_of(951)));
  EXPECT_EQ(frame_id_of(drain(queued).at(0)), 0);
}

TEST(FrameSender, ReturnsFalseOnceTheReceiverIsGone) {
  DatagramRing channel = make_datagram_ring(kOutboundBounds);
  FrameSender sender(std::move(channel.sender));
  channel.receiver.reset();
  EXPECT_FALSE(sender.send(frame_of(0)));
  EXPECT_FALSE(sender.send(frame_of(2000)));
}

// A frame missing a chunk could never be put together, so a full queue takes none of its chunks.
TEST(FrameSender, AChunkedFrameGoesInWholeOrNotAtAll) {
  DatagramRing channel = make_datagram_ring({.max_items = 3, .slot_bytes = 951});
  ASSERT_EQ(channel.sender.push(Bytes{1}), PushResult::Accepted);
  FrameSender sender(std::move(channel.sender));
  // Room for two more: the three chunks of 1801 bytes are refused together, two chunks fit.
  EXPECT_FALSE(sender.send(frame_of(1801)));
  EXPECT_EQ(channel.receiver.dropped(), 3u);
  EXPECT_EQ(channel.receiver.size(), 1u);
  EXPECT_TRUE(sender.send(frame_of(1800)));
  const auto queued = drain(channel.receiver);
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[1].at(3), 0);  // chunk index 0 of 2
  EXPECT_EQ(queued[2].at(3), 1);
  EXPECT_EQ(queued[2].at(4), 2);
}

// With the client's own bound: send says false once the queue holds what the link drains in a
// few milliseconds, and true again as soon as the session has taken a frame's worth.
TEST(FrameSender, TheClientsBoundRefusesWhenFullAndAcceptsAgainOnceDrained) {
  DatagramRing channel = make_datagram_ring(kOutboundBounds);
  FrameSender sender(std::move(channel.sender));
  const Bytes ethernet = frame_of(1514);  // two chunks
  std::size_t accepted = 0;
  while (accepted < 10'000 && sender.send(ethernet)) ++accepted;
  EXPECT_EQ(accepted, kOutboundBounds.max_items / 2);
  EXPECT_FALSE(sender.send(frame_of(10)));

  // One chunk taken leaves room for a whole frame only once the other is taken too.
  (void)channel.receiver.try_take();
  EXPECT_FALSE(sender.send(ethernet));
  (void)channel.receiver.try_take();
  EXPECT_TRUE(sender.send(ethernet));

  // The largest frame fits into the queue once it is empty.
  EXPECT_FALSE(sender.send(frame_of(protocol::kMaxFrame)));
  (void)drain(channel.receiver);
  EXPECT_TRUE(sender.send(frame_of(protocol::kMaxFrame)));
  EXPECT_EQ(channel.receiver.size(), protocol::kMaxChunks);
}

TEST_F(FrameSenderTest, AChunkedFrameIsQueuedAsOneUnitOfAge) {
  constexpr auto kMaxAge = std::chrono::hours(1);
  ASSERT_TRUE(sender.send(frame_of(2000)));
  ASSERT_TRUE(sender.send(frame_of(10)));
  ASSERT_TRUE(sender.send(frame_of(2000)));
  const auto sent_by = QueueClock::now();
  ASSERT_EQ(queued.size(), 7u);

  // The first chunk goes out fresh; by the next take everything queued is long stale, yet the
  // first frame's remaining chunks follow their first one, and only the frames behind are
  // dropped: the single datagram and the second chunked frame whole.
  TakeResult taken = queued.take_fresh(sent_by, kMaxAge);
  ASSERT_EQ(taken.status, TakeStatus::Item);
  EXPECT_EQ(taken.item.at(3), 0);  // chunk index 0
  const auto later = sent_by + 2 * kMaxAge;
  for (std::uint8_t index = 1; index < 3; ++index) {
    taken = queued.take_fresh(later, kMaxAge);
    ASSERT_EQ(taken.status, TakeStatus::Item);
    EXPECT_EQ(taken.stale, 0u);
    EXPECT_EQ(frame_id_of(taken.item), 0);
    EXPECT_EQ(taken.item.at(3), index);
  }
  taken = queued.take_fresh(later, kMaxAge);
  EXPECT_EQ(taken.status, TakeStatus::Empty);
  EXPECT_EQ(taken.stale, 4u);
}

struct FailingLock {
  void lock() {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  void unlock() {}
};

TEST(FrameSender, LockFailureIsLoggedAndNothingIsQueued) {
  DatagramRing channel = make_datagram_ring(kOutboundBounds);
  BasicFrameSender<FailingLock> sender(std::move(channel.sender));
  LogCapture log;
  for (std::size_t size : {0u, 951u, 300'000u}) EXPECT_FALSE(sender.send(frame_of(size)));
  EXPECT_EQ(channel.receiver.size(), 0u);
  const std::string reason =
      std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)).what();
  const std::string line = "error [WebTransport] Failed to lock chunk counter: " + reason + "\n";
  EXPECT_EQ(log.text(), line + line + line);
}

}  // namespace
}  // namespace torvane::client
