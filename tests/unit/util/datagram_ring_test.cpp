#include "util/datagram_ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

namespace torvane {
namespace {

using namespace std::chrono_literals;

// A datagram that names itself: its length and every byte follow from `n`.
Bytes numbered(std::size_t n, std::size_t slot_bytes) {
  Bytes datagram(1 + n % slot_bytes);
  std::iota(datagram.begin(), datagram.end(), static_cast<std::uint8_t>(n));
  return datagram;
}

std::vector<Bytes> take_all(DatagramRingReceiver& receiver) {
  std::vector<Bytes> out;
  receiver.take_batch(SIZE_MAX, out);
  return out;
}

// The indices run on past the slot count many times over; every datagram comes out whole and in
// order, whether the ring is emptied each time, kept nearly full, or taken from in odd batches.
TEST(DatagramRing, KeepsOrderAndBytesAcrossManyWraparounds) {
  struct Case {
    std::size_t push_per_round;
    std::size_t take_per_round;
  };
  for (const Case c : {Case{1, 1}, Case{4, 4}, Case{3, 2}, Case{4, 3}}) {
    SCOPED_TRACE(testing::Message() << c.push_per_round << "/" << c.take_per_round);
    auto [sender, receiver] = make_datagram_ring({.max_items = 4, .slot_bytes = 16});
    std::size_t pushed = 0;
    std::size_t taken = 0;
    for (int round = 0; round < 200; ++round) {
      for (std::size_t i = 0; i < c.push_per_round; ++i) {
        if (sender.push(numbered(pushed, 16)) == PushResult::Accepted) ++pushed;
      }
      std::vector<Bytes> batch;
      receiver.take_batch(c.take_per_round, batch);
      for (const Bytes& datagram : batch) ASSERT_EQ(datagram, numbered(taken++, 16));
    }
    for (const Bytes& datagram : take_all(receiver)) ASSERT_EQ(datagram, numbered(taken++, 16));
    EXPECT_EQ(taken, pushed);
    EXPECT_GE(pushed, 200u);  // the four slots went round fifty times at least
  }
}

TEST(DatagramRing, TheByteBoundIsExact) {
  auto [sender, receiver] = make_datagram_ring({.max_items = 16, .max_bytes = 10, .slot_bytes = 8});
  EXPECT_EQ(sender.push(Bytes(6, 1)), PushResult::Accepted);
  EXPECT_EQ(sender.push(Bytes(5, 2)), PushResult::Full);      // 11 > 10
  EXPECT_EQ(sender.push(Bytes(4, 3)), PushResult::Accepted);  // exactly 10
  EXPECT_EQ(sender.push(Bytes(1, 4)), PushResult::Full);
  EXPECT_EQ(receiver.dropped(), 2u);
  // Taking the 6 bytes frees exactly 6.
  ASSERT_EQ(receiver.try_take().item, Bytes(6, 1));
  EXPECT_EQ(sender.push(Bytes(7, 5)), PushResult::Full);
  EXPECT_EQ(sender.push(Bytes(6, 5)), PushResult::Accepted);
  EXPECT_EQ(take_all(receiver), (std::vector<Bytes>{Bytes(4, 3), Bytes(6, 5)}));
}

// The slots come in a power of two; the bound in datagrams is the one asked for all the same.
TEST(DatagramRing, TheItemBoundIsExactAndFullEmptyAreTold) {
  for (const std::size_t bound : {1u, 3u, 5u, 8u}) {
    SCOPED_TRACE(bound);
    auto [sender, receiver] = make_datagram_ring({.max_items = bound, .slot_bytes = 4});
    EXPECT_EQ(receiver.try_take().status, TakeStatus::Empty);
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < bound; ++i) ASSERT_EQ(sender.push({1}), PushResult::Accepted);
      EXPECT_EQ(sender.push({2}), PushResult::Full);
      EXPECT_EQ(receiver.size(), bound);
      EXPECT_EQ(take_all(receiver).size(), bound);
      EXPECT_EQ(receiver.size(), 0u);
      EXPECT_EQ(receiver.try_take().status, TakeStatus::Empty);
    }
  }
}

TEST(DatagramRing, ADatagramLongerThanItsSlotIsRefused) {
  auto [sender, receiver] = make_datagram_ring({.max_items = 4, .slot_bytes = 4});
  EXPECT_EQ(sender.push(Bytes(5, 1)), PushResult::Full);
  EXPECT_EQ(sender.push_all({Bytes(1, 1), Bytes(5, 1)}), PushResult::Full);
  EXPECT_EQ(sender.push(Bytes(4, 1)), PushResult::Accepted);
  EXPECT_EQ(receiver.dropped(), 3u);
  EXPECT_EQ(receiver.size(), 1u);
}

TEST(DatagramRing, AGroupGoesInWholeOrNotAtAll) {
  auto [sender, receiver] = make_datagram_ring({.max_items = 4, .slot_bytes = 4});
  ASSERT_EQ(sender.push({0}), PushResult::Accepted);
  EXPECT_EQ(sender.push_all({{1}, {2}, {3}, {4}}), PushResult::Full);
  EXPECT_EQ(receiver.size(), 1u);
  EXPECT_EQ(receiver.dropped(), 4u);
  EXPECT_EQ(sender.push_all({{1}, {2}, {3}}), PushResult::Accepted);
  EXPECT_EQ(take_all(receiver), (std::vector<Bytes>{{0}, {1}, {2}, {3}}));
}

// A batch takes no more than asked, stale datagrams counting against it; a send that wants no
// more keeps what it took and leaves the rest queued in order.
TEST(DatagramRing, ABatchIsBoundedAndStopsWhereTheSendSaysSo) {
  const auto now = QueueClock::now();
  const auto long_ago = now - 1h;
  auto [sender, receiver] = make_datagram_ring({.max_items = 16, .slot_bytes = 4});
  sender.push({1}, long_ago);
  sender.push({2}, long_ago);
  for (std::uint8_t i = 3; i <= 8; ++i) sender.push({i}, now);

  std::vector<Bytes> sent;
  const auto keep = [&](std::span<const std::uint8_t> d) {
    sent.emplace_back(d.begin(), d.end());
    return true;
  };
  BatchResult batch = receiver.drain(3, now, 1min, keep);
  EXPECT_EQ(batch.status, TakeStatus::Item);
  EXPECT_EQ(batch.stale, 2u);
  EXPECT_EQ(batch.taken, 1u);
  EXPECT_EQ(sent, (std::vector<Bytes>{{3}}));

  batch = receiver.drain(10, now, 1min, [&](std::span<const std::uint8_t> d) {
    sent.emplace_back(d.begin(), d.end());
    return d[0] != 5;  // the connection refuses the third
  });
  EXPECT_EQ(batch.taken, 2u);
  EXPECT_EQ(sent, (std::vector<Bytes>{{3}, {4}, {5}}));
  EXPECT_EQ(take_all(receiver), (std::vector<Bytes>{{6}, {7}, {8}}));
}

// A group is judged by its first datagram: once it went out the rest follow whatever their age;
// once it was discarded so are they.
TEST(DatagramRing, AGroupSharesTheFateOfItsFirstDatagram) {
  const auto start = QueueClock::now();
  auto [sender, receiver] = make_datagram_ring({.max_items = 16, .slot_bytes = 4});
  sender.push_all({{1}, {2}}, start);
  sender.push_all({{3}, {4}}, start);
  sender.push({5}, start + 2h);
  std::vector<Bytes> sent;
  const auto keep = [&](std::span<const std::uint8_t> d) {
    sent.emplace_back(d.begin(), d.end());
    return true;
  };
  EXPECT_EQ(receiver.drain(1, start, 1min, keep).taken, 1u);  // {1}, fresh
  const BatchResult later = receiver.drain(16, start + 2h, 1min, keep);
  EXPECT_EQ(later.stale, 2u);  // the second group, whole
  EXPECT_EQ(sent, (std::vector<Bytes>{{1}, {2}, {5}}));
}

TEST(DatagramRing, DisconnectedOnlyOnceTheProducerWentAndAllIsTaken) {
  auto [sender, receiver] = make_datagram_ring({.max_items = 4, .slot_bytes = 4});
  sender.push({1});
  sender.push({2});
  sender.reset();
  EXPECT_TRUE(receiver.senders_gone());
  EXPECT_EQ(receiver.look().items, 2u);
  EXPECT_EQ(receiver.try_take().item, Bytes{1});
  EXPECT_EQ(receiver.try_take().item, Bytes{2});
  EXPECT_EQ(receiver.try_take().status, TakeStatus::Disconnected);
}

TEST(DatagramRing, APushFailsOnceTheConsumerWent) {
  auto [sender, receiver] = make_datagram_ring({.max_items = 4, .slot_bytes = 4});
  receiver.reset();
  EXPECT_EQ(sender.push({1}), PushResult::Disconnected);
  EXPECT_EQ(sender.push_all({{1}, {2}}), PushResult::Disconnected);
}

TEST(DatagramRing, TheNotifierHearsTheEmptyEdgeAndTheProducerGoing) {
  auto [sender, receiver] = make_datagram_ring({.max_items = 8, .slot_bytes = 4});
  int calls = 0;
  receiver.set_notifier([&] { ++calls; });
  sender.push({1});
  sender.push({2});
  sender.push_all({{3}, {4}});
  EXPECT_EQ(calls, 1);  // one edge, however many pushes
  take_all(receiver);
  sender.push_all({{5}, {6}});
  EXPECT_EQ(calls, 2);
  sender.push({7}, QueueClock::now());
  EXPECT_EQ(calls, 2);
  sender.push(Bytes(5, 0));  // refused: no news
  EXPECT_EQ(calls, 2);
  take_all(receiver);
  receiver.set_notifier({});
  sender.push({8});
  EXPECT_EQ(calls, 2);
  receiver.set_notifier([&] { ++calls; });
  sender.reset();
  EXPECT_EQ(calls, 3);
}

// JavaScript's thread and the worker at full speed against a small ring: every datagram
// accepted comes out once, whole and in order, and every refusal is counted. Run under TSan,
// this also checks that a slot is never written while the consumer reads it.
TEST(DatagramRing, AProducerAndAConsumerOnTwoThreads) {
  constexpr std::size_t kSlotBytes = 64;
  constexpr std::size_t kAccepted = 50'000;
  auto [sender, receiver] =
      make_datagram_ring({.max_items = 32, .max_bytes = 1000, .slot_bytes = kSlotBytes});
  std::atomic<bool> wake{false};
  receiver.set_notifier([&] { wake.store(true); });
  std::uint64_t refused = 0;
  std::thread javascript([&, &sender = sender] {
    const auto deadline = QueueClock::now() + 20s;
    std::size_t n = 0;
    while (n < kAccepted && QueueClock::now() < deadline) {
      // Every fifth push is a group of three, which must stay together.
      const PushResult result =
          n % 5 == 0 ? sender.push_all({numbered(n, kSlotBytes), numbered(n + 1, kSlotBytes),
                                        numbered(n + 2, kSlotBytes)})
                     : sender.push(numbered(n, kSlotBytes));
      if (result == PushResult::Accepted) {
        n += n % 5 == 0 ? 3 : 1;
      } else {
        refused += n % 5 == 0 ? 3 : 1;
        std::this_thread::yield();
      }
    }
    sender.reset();
  });
  std::size_t next = 0;
  bool disconnected = false;
  const auto deadline = QueueClock::now() + 20s;
  while (!disconnected && QueueClock::now() < deadline) {
    const BatchResult batch = receiver.drain(
        7, QueueClock::now(), QueueClock::duration::max(), [&](std::span<const std::uint8_t> d) {
          EXPECT_EQ(Bytes(d.begin(), d.end()), numbered(next, kSlotBytes)) << next;
          ++next;
          return true;
        });
    disconnected = batch.status == TakeStatus::Disconnected;
    if (batch.status == TakeStatus::Empty) std::this_thread::yield();
  }
  javascript.join();
  EXPECT_TRUE(disconnected);
  EXPECT_GE(next, kAccepted);
  EXPECT_EQ(receiver.dropped(), refused);
  EXPECT_TRUE(wake.load());
}

// Stamps from the coarse clock are on the steady clock's time line, never ahead of it and behind
// by no more than a tick.
TEST(CoarseQueueClock, StampsAreAtMostATickBehindAndNeverAhead) {
  for (int i = 0; i < 1000; ++i) {
    const auto before = QueueClock::now();
    const auto coarse = coarse_queue_now();
    const auto after = QueueClock::now();
    ASSERT_LE(coarse, after);
    ASSERT_GT(coarse, before - 50ms);  // a tick is a few ms; a descheduled thread may add more
  }
}

}  // namespace
}  // namespace torvane
