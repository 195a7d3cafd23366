#include "util/byte_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <random>

namespace torvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const QueueClock::time_point kT0 = QueueClock::time_point(std::chrono::hours(1));

Bytes tagged(std::uint8_t tag, std::size_t size = 1) { return Bytes(size, tag); }

std::vector<Bytes> pop_all(ByteQueue& queue) {
  std::vector<Bytes> out;
  while (!queue.empty()) out.push_back(queue.pop());
  return out;
}

TEST(ByteQueue, RefusesAndCountsWhatWouldExceedEitherBound) {
  struct Case {
    const char* what;
    ByteQueueLimits limits;
    std::vector<std::size_t> sizes;  // pushed in order
    std::vector<bool> accepted;
  };
  const std::vector<Case> cases = {
      {"count", {.max_items = 2}, {1, 1, 1}, {true, true, false}},
      {"bytes, exactly full", {.max_bytes = 10}, {4, 6, 1}, {true, true, false}},
      {"bytes, a small one still fits", {.max_bytes = 10}, {4, 7, 6}, {true, false, true}},
      {"larger than the whole bound", {.max_bytes = 3}, {4, 3}, {false, true}},
      {"empty elements count as elements", {.max_items = 1, .max_bytes = 0}, {0, 0}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteQueue queue(c.limits);
    std::size_t refused = 0;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(queue.push(Bytes(c.sizes[i]), kT0), c.accepted[i]) << "push " << i;
      if (c.accepted[i]) bytes += c.sizes[i];
      refused += c.accepted[i] ? 0 : 1;
    }
    EXPECT_EQ(queue.dropped(), refused);
    EXPECT_EQ(queue.bytes(), bytes);
  }
}

TEST(ByteQueue, RoomCountsElementsOfTheLargestSizeWithinBothBounds) {
  ByteQueue queue({.max_items = 10, .max_bytes = 1000});
  EXPECT_EQ(queue.room(100), 10u);  // the count binds
  EXPECT_EQ(queue.room(300), 3u);   // the bytes bind
  ASSERT_TRUE(queue.push(Bytes(550), kT0));
  EXPECT_EQ(queue.room(100), 4u);
  EXPECT_EQ(queue.room(0), 9u);  // a size of 0 is taken as 1
  ASSERT_TRUE(queue.push(Bytes(450), kT0));
  EXPECT_EQ(queue.room(1), 0u);
  queue.pop();
  EXPECT_EQ(queue.room(450), 1u);
}

TEST(ByteQueue, HeadroomIsKeptWithTheBufferButNotCounted) {
  ByteQueue queue({.max_bytes = 10});
  Bytes buffer = {0, 0, 0, 7, 8, 9};
  ASSERT_TRUE(queue.push(buffer, kT0, 3));
  EXPECT_EQ(queue.bytes(), 3u);
  EXPECT_EQ(queue.front().size(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(queue.front().view().begin(), queue.front().view().end()),
            (Bytes{7, 8, 9}));
  // Seven more bytes fit, whatever the headroom of the first.
  EXPECT_TRUE(queue.push(Bytes(7), kT0));
  EXPECT_FALSE(queue.push(Bytes(1), kT0));
  // The buffer comes out whole, headroom and all, so a later stage can write into it.
  EXPECT_EQ(queue.pop(), buffer);
  EXPECT_EQ(queue.bytes(), 7u);
}

TEST(ByteQueue, KeepsTheOrderAcrossGrowthAndWrapAround) {
  // Pushes and pops in random runs, against a deque as the model: the ring grows while it wraps.
  ByteQueue queue;
  std::deque<std::uint32_t> model;
  std::mt19937 random(7);
  std::uint32_t next = 0;
  for (int round = 0; round < 300; ++round) {
    const int pushes = static_cast<int>(random() % 40);
    for (int i = 0; i < pushes; ++i, ++next) {
      ASSERT_TRUE(queue.push(
          Bytes{static_cast<std::uint8_t>(next), static_cast<std::uint8_t>(next >> 8)}, kT0));
      model.push_back(next);
    }
    const int pops = static_cast<int>(random() % 40);
    for (int i = 0; i < pops && !model.empty(); ++i) {
      const Bytes got = queue.pop();
      const std::uint32_t want = model.front();
      model.pop_front();
      ASSERT_EQ(got,
                (Bytes{static_cast<std::uint8_t>(want), static_cast<std::uint8_t>(want >> 8)}));
    }
    ASSERT_EQ(queue.size(), model.size());
    ASSERT_EQ(queue.bytes(), model.size() * 2);
  }
}

TEST(ByteQueue, DiscardsOnlyWhatWaitedLongerThanTheAgeBound) {
  const milliseconds max_age(100);
  ByteQueue queue({.max_age = max_age});
  const QueueClock::time_point now = kT0 + std::chrono::seconds(1);
  struct Element {
    std::uint8_t tag;
    QueueClock::duration age;
  };
  // In queue order, oldest first, as a monotonic clock queues them.
  for (const Element& e : std::vector<Element>{{1, std::chrono::seconds(1)},
                                               {2, max_age + nanoseconds(1)},
                                               {3, max_age},
                                               {4, max_age - nanoseconds(1)},
                                               {5, -milliseconds(1)}}) {
    ASSERT_TRUE(queue.push(tagged(e.tag, 10), now - e.age));
  }
  EXPECT_EQ(queue.drop_stale(now), 2u);
  EXPECT_EQ(queue.bytes(), 30u);
  EXPECT_EQ(queue.front().view()[0], 3u);  // exactly at the bound is still fresh
  EXPECT_EQ(queue.drop_stale(now), 0u);
  // A bound given per call overrides the queue's own.
  EXPECT_EQ(queue.drop_stale(now, max_age - nanoseconds(1)), 1u);
  EXPECT_EQ(queue.front().view()[0], 4u);
}

TEST(ByteQueue, AGroupIsAcceptedWholeAndDiscardedWhole) {
  ByteQueue queue({.max_items = 4, .max_age = milliseconds(10)});
  std::vector<Bytes> three = {tagged(1), tagged(2), tagged(3)};
  ASSERT_TRUE(queue.push_group(three, kT0));
  std::vector<Bytes> two = {tagged(4), tagged(5)};
  EXPECT_FALSE(queue.push_group(two, kT0));  // one place left for two
  EXPECT_EQ(queue.dropped(), 2u);
  EXPECT_EQ(queue.size(), 3u);

  // Its head goes out fresh: its tail follows however old it gets.
  EXPECT_EQ(queue.pop(), tagged(1));
  EXPECT_EQ(queue.drop_stale(kT0 + std::chrono::hours(1)), 0u);
  EXPECT_EQ(pop_all(queue), (std::vector<Bytes>{tagged(2), tagged(3)}));

  // Its head is stale: the tail goes with it, and a lone fresh element behind stays.
  std::vector<Bytes> pair = {tagged(6), tagged(7)};
  ASSERT_TRUE(queue.push_group(pair, kT0));
  ASSERT_TRUE(queue.push(tagged(8), kT0 + std::chrono::hours(1)));
  EXPECT_EQ(queue.drop_stale(kT0 + std::chrono::hours(1)), 2u);
  EXPECT_EQ(pop_all(queue), (std::vector<Bytes>{tagged(8)}));
}

TEST(ByteQueue, TakeMovesABatchAndCountsStaleOnesAgainstIt) {
  const milliseconds max_age(10);
  ByteQueue queue({.max_age = max_age});
  const QueueClock::time_point late = kT0 + max_age * 2;
  for (std::uint8_t tag = 1; tag <= 3; ++tag) ASSERT_TRUE(queue.push(tagged(tag), kT0));
  for (std::uint8_t tag = 4; tag <= 9; ++tag) ASSERT_TRUE(queue.push(tagged(tag), late));

  std::vector<Bytes> out = {tagged(0)};  // appended to, never cleared
  // Three stale and two fresh fill a budget of five.
  EXPECT_EQ(queue.take(5, late, max_age, out), 3u);
  EXPECT_EQ(out, (std::vector<Bytes>{tagged(0), tagged(4), tagged(5)}));
  out.clear();
  EXPECT_EQ(queue.take(100, late, max_age, out), 0u);
  EXPECT_EQ(out, (std::vector<Bytes>{tagged(6), tagged(7), tagged(8), tagged(9)}));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.bytes(), 0u);
  EXPECT_EQ(queue.take(100, late, max_age, out), 0u);
  EXPECT_EQ(out.size(), 4u);
}

TEST(ByteQueue, ReportsTheLowMarkOnceEachTimeItDrainsToIt) {
  ByteQueue queue({.low_mark = 2});
  for (std::uint8_t tag = 0; tag < 2; ++tag) ASSERT_TRUE(queue.push(tagged(tag), kT0));
  queue.pop();
  EXPECT_FALSE(queue.take_low_mark_crossing());  // never above the mark: nothing to report

  ASSERT_TRUE(queue.push(tagged(2), kT0));
  ASSERT_TRUE(queue.push(tagged(3), kT0));  // three: above
  EXPECT_FALSE(queue.take_low_mark_crossing());
  queue.pop();  // two: at the mark
  EXPECT_TRUE(queue.take_low_mark_crossing());
  EXPECT_FALSE(queue.take_low_mark_crossing());  // once
  queue.pop();
  EXPECT_FALSE(queue.take_low_mark_crossing());

  // Discarding for age and clearing drain it too.
  ByteQueue aged({.max_age = milliseconds(1), .low_mark = 0});
  ASSERT_TRUE(aged.push(tagged(1), kT0));
  aged.drop_stale(kT0 + std::chrono::seconds(1));
  EXPECT_TRUE(aged.take_low_mark_crossing());
  ASSERT_TRUE(aged.push(tagged(1), kT0));
  aged.clear();
  EXPECT_TRUE(aged.take_low_mark_crossing());
}

}  // namespace
}  // namespace torvane

namespace torvane {
namespace {

TEST(ByteQueue, PutsTakenElementsBackAheadOfTheRest) {
  ByteQueue queue({.max_items = 3, .max_age = milliseconds(10)});
  for (std::uint8_t tag = 1; tag <= 3; ++tag) ASSERT_TRUE(queue.push(tagged(tag), kT0));
  std::vector<Bytes> taken;
  queue.take(2, kT0, milliseconds(10), taken);
  ASSERT_TRUE(queue.push(tagged(4), kT0));
  // Back in front, in order, even beyond the bound they held a place in before.
  queue.push_front(std::move(taken[1]), kT0 + milliseconds(5));
  queue.push_front(std::move(taken[0]), kT0 + milliseconds(5));
  EXPECT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue.bytes(), 4u);
  // Aged from the time given: 3 and 4 are stale by now, 1 and 2 not yet.
  std::vector<Bytes> out;
  EXPECT_EQ(queue.take(10, kT0 + milliseconds(12), milliseconds(10), out), 2u);
  EXPECT_EQ(out, (std::vector<Bytes>{tagged(1), tagged(2)}));
}

}  // namespace
}  // namespace torvane

namespace torvane {
namespace {

TEST(ByteQueue, ASharedElementIsItsHeadThenBytesItDoesNotCopy) {
  auto frame = std::make_shared<const Bytes>(Bytes{1, 2, 3, 4, 5, 6});
  const std::span<const std::uint8_t> body = std::span(*frame).subspan(2, 3);
  ByteQueue queue({.max_bytes = 10});
  const Bytes head = {0xaa, 0xbb};
  ASSERT_TRUE(queue.push_shared(head, frame, body, kT0));
  ASSERT_TRUE(queue.push_shared(head, frame, body, kT0));
  EXPECT_EQ(queue.bytes(), 10u);
  EXPECT_EQ(frame.use_count(), 3);  // held by both elements, not copied

  const auto parts = queue.front().parts();
  EXPECT_EQ(Bytes(parts[0].begin(), parts[0].end()), head);
  EXPECT_EQ(parts[1].data(), frame->data() + 2);  // the shared bytes themselves
  EXPECT_EQ(queue.front().size(), 5u);
  // Beyond the bound, and a head longer than an element may carry: refused.
  EXPECT_FALSE(queue.push_shared(head, frame, body, kT0));
  EXPECT_FALSE(queue.push_shared(Bytes(ByteQueue::kMaxOwnHead + 1), frame, {}, kT0));
  EXPECT_EQ(queue.dropped(), 2u);

  EXPECT_EQ(queue.pop(), (Bytes{0xaa, 0xbb, 3, 4, 5}));  // handed out as a copy
  queue.drop_front();
  EXPECT_EQ(frame.use_count(), 1);  // released with the elements
  EXPECT_EQ(queue.bytes(), 0u);
}

}  // namespace
}  // namespace torvane
