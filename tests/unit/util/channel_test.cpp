#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace torvane {
namespace {

Bytes bytes_of(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

TEST(Channel, DeliversInPushOrder) {
  auto [sender, receiver] = make_channel();
  EXPECT_EQ(receiver.try_take().status, TakeStatus::Empty);
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(sender.push({i}), PushResult::Accepted);
  EXPECT_EQ(receiver.size(), 5u);
  for (std::uint8_t i = 0; i < 5; ++i) {
    const TakeResult taken = receiver.try_take();
    ASSERT_EQ(taken.status, TakeStatus::Item);
    EXPECT_EQ(taken.item, Bytes{i});
  }
  EXPECT_EQ(receiver.try_take().status, TakeStatus::Empty);
}

TEST(Channel, DrainsWhatWasQueuedBeforeReportingDisconnected) {
  auto [sender, receiver] = make_channel();
  sender.push({1});
  sender.push({2});
  sender.reset();
  EXPECT_TRUE(receiver.senders_gone());
  EXPECT_EQ(receiver.try_take().item, Bytes{1});
  EXPECT_EQ(receiver.try_take().item, Bytes{2});
  EXPECT_EQ(receiver.try_take().status, TakeStatus::Disconnected);
  EXPECT_EQ(receiver.try_take().status, TakeStatus::Disconnected);
}

TEST(Channel, StaysConnectedWhileAnyCopyOfTheSenderLives) {
  auto [sender, receiver] = make_channel();
  {
    ChannelSender copy = sender;
    sender.reset();
    EXPECT_FALSE(receiver.senders_gone());
    copy.push({9});
  }
  EXPECT_TRUE(receiver.senders_gone());
  EXPECT_EQ(receiver.try_take().item, Bytes{9});
  EXPECT_EQ(receiver.try_take().status, TakeStatus::Disconnected);
}

TEST(Channel, MovedFromSenderDoesNotCountAsASender) {
  auto [sender, receiver] = make_channel();
  ChannelSender moved = std::move(sender);
  EXPECT_FALSE(receiver.senders_gone());
  moved.reset();
  EXPECT_TRUE(receiver.senders_gone());
}

TEST(Channel, PushFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel();
  sender.push({1});
  receiver.reset();
  EXPECT_EQ(sender.push({2}), PushResult::Disconnected);
  EXPECT_EQ(ChannelSender().push({3}), PushResult::Disconnected);
}

TEST(Channel, ItemBoundDropsAndCountsTheExcess) {
  auto [sender, receiver] = make_channel(ChannelBounds{.max_items = 2});
  EXPECT_EQ(sender.push({1}), PushResult::Accepted);
  EXPECT_EQ(sender.push({2}), PushResult::Accepted);
  EXPECT_EQ(sender.push({3}), PushResult::Full);
  EXPECT_EQ(sender.push({4}), PushResult::Full);
  EXPECT_EQ(receiver.dropped(), 2u);
  EXPECT_EQ(receiver.try_take().item, Bytes{1});
  // Taking makes room again.
  EXPECT_EQ(sender.push({5}), PushResult::Accepted);
  EXPECT_EQ(receiver.try_take().item, Bytes{2});
  EXPECT_EQ(receiver.try_take().item, Bytes{5});
  EXPECT_EQ(receiver.dropped(), 2u);
}

TEST(Channel, ByteBoundCountsPayloadBytes) {
  auto [sender, receiver] = make_channel(ChannelBounds{.max_bytes = 10});
  EXPECT_EQ(sender.push(bytes_of(6, 1)), PushResult::Accepted);
  EXPECT_EQ(sender.push(bytes_of(5, 2)), PushResult::Full);
  EXPECT_EQ(sender.push(bytes_of(4, 3)), PushResult::Accepted);  // exactly at the bound
  EXPECT_EQ(sender.push(Bytes{}), PushResult::Accepted);         // empty items cost nothing
  EXPECT_EQ(receiver.dropped(), 1u);
  EXPECT_EQ(receiver.try_take().item.size(), 6u);
  EXPECT_EQ(sender.push(bytes_of(6, 4)), PushResult::Accepted);
}

TEST(Channel, AnItemLargerThanTheByteBoundIsDropped) {
  auto [sender, receiver] = make_channel(ChannelBounds{.max_bytes = 3});
  EXPECT_EQ(sender.push(bytes_of(4, 0)), PushResult::Full);
  EXPECT_EQ(receiver.dropped(), 1u);
  EXPECT_EQ(receiver.try_take().status, TakeStatus::Empty);
}

TEST(Channel, AGroupIsAcceptedWholeOrDroppedWhole) {
  auto [sender, receiver] = make_channel(ChannelBounds{.max_items = 4, .max_bytes = 10});
  EXPECT_EQ(sender.push_all({Bytes{1}, Bytes{2}}), PushResult::Accepted);
  EXPECT_EQ(sender.push_all({Bytes{3}, Bytes{4}, Bytes{5}}), PushResult::Full);    // 5 items
  EXPECT_EQ(sender.push_all({bytes_of(4, 6), bytes_of(5, 7)}), PushResult::Full);  // 11 bytes
  EXPECT_EQ(receiver.dropped(), 5u);
  EXPECT_EQ(sender.push_all({bytes_of(4, 8), bytes_of(4, 9)}),
            PushResult::Accepted);  // both at the bounds
  EXPECT_EQ(sender.push_all({}), PushResult::Accepted);
  std::vector<Bytes> taken;
  for (auto t = receiver.try_take(); t.status == TakeStatus::Item; t = receiver.try_take()) {
    taken.push_back(t.item);
  }
  EXPECT_EQ(taken, (std::vector<Bytes>{Bytes{1}, Bytes{2}, bytes_of(4, 8), bytes_of(4, 9)}));
  receiver.reset();
  EXPECT_EQ(sender.push_all({Bytes{1}}), PushResult::Disconnected);
}

TEST(Channel, ReleasedReceiverDiscardsItsElements) {
  auto channel = make_channel();
  channel.sender.push(bytes_of(100, 7));
  channel.receiver.reset();
  EXPECT_FALSE(static_cast<bool>(channel.receiver));
  EXPECT_EQ(channel.receiver.try_take().status, TakeStatus::Disconnected);
}

// Ages are judged against the time the caller gives, so these tests run on made-up times.
constexpr auto kMaxAge = std::chrono::milliseconds(100);
const QueueClock::time_point kT0 = QueueClock::time_point{} + std::chrono::hours(1000);

std::vector<Bytes> take_all_fresh(ChannelReceiver& receiver, QueueClock::time_point now,
                                  std::size_t& stale) {
  std::vector<Bytes> out;
  for (;;) {
    TakeResult taken = receiver.take_fresh(now, kMaxAge);
    stale += taken.stale;
    if (taken.status != TakeStatus::Item) return out;
    out.push_back(std::move(taken.item));
  }
}

TEST(Channel, TakeFreshDropsWhatWaitedLongerThanTheBoundAndKeepsTheOrder) {
  using std::chrono::nanoseconds;
  const QueueClock::time_point now = kT0 + std::chrono::seconds(10);
  struct Element {
    std::uint8_t id;
    QueueClock::duration age;
    bool kept;
  };
  const std::vector<Element> elements = {
      {1, std::chrono::seconds(10), false},  // from long before
      {2, kMaxAge + nanoseconds(1), false},  // just over the bound
      {3, kMaxAge, true},                    // exactly at the bound
      {4, nanoseconds(0), true},
      {5, std::chrono::hours(1), false},  // stale behind a fresh one
      {6, kMaxAge - nanoseconds(1), true},
      {7, -std::chrono::milliseconds(5), true},  // queued after the taker read its clock
  };
  auto [sender, receiver] = make_channel();
  std::vector<Bytes> expected;
  for (const Element& e : elements) {
    ASSERT_EQ(sender.push({e.id}, now - e.age), PushResult::Accepted);
    if (e.kept) expected.push_back({e.id});
  }
  std::size_t stale = 0;
  EXPECT_EQ(take_all_fresh(receiver, now, stale), expected);
  EXPECT_EQ(stale, 3u);
  EXPECT_EQ(receiver.size(), 0u);
}

TEST(Channel, TakeFreshReportsDropsAlongWithWhatFollows) {
  auto [sender, receiver] = make_channel(ChannelBounds{.max_bytes = 4});
  sender.push(bytes_of(2, 1), kT0);
  sender.push(bytes_of(2, 2), kT0);
  EXPECT_EQ(sender.push(bytes_of(1, 3), kT0), PushResult::Full);
  // The two stale ones are gone and their bytes with them: the bound has room again.
  TakeResult taken = receiver.take_fresh(kT0 + std::chrono::seconds(1), kMaxAge);
  EXPECT_EQ(taken.status, TakeStatus::Empty);
  EXPECT_EQ(taken.stale, 2u);
  EXPECT_EQ(sender.push(bytes_of(4, 4), kT0 + std::chrono::seconds(1)), PushResult::Accepted);
  taken = receiver.take_fresh(kT0 + std::chrono::seconds(1), kMaxAge);
  EXPECT_EQ(taken.status, TakeStatus::Item);
  EXPECT_EQ(taken.item, bytes_of(4, 4));
  EXPECT_EQ(taken.stale, 0u);
  // Stale elements left by senders that are gone: dropped, then Disconnected.
  sender.push({9}, kT0);
  sender.reset();
  taken = receiver.take_fresh(kT0 + std::chrono::seconds(2), kMaxAge);
  EXPECT_EQ(taken.status, TakeStatus::Disconnected);
  EXPECT_EQ(taken.stale, 1u);
  // Only the count of elements refused at the bound is reported as dropped.
  EXPECT_EQ(receiver.dropped(), 1u);
}

TEST(Channel, AGroupIsJudgedByItsFirstElement) {
  auto [sender, receiver] = make_channel();
  sender.push_all({{1}, {2}, {3}}, kT0);
  sender.push_all({{4}, {5}}, kT0);
  sender.push({6}, kT0);

  // The first group's head goes out while still fresh...
  TakeResult taken = receiver.take_fresh(kT0 + kMaxAge, kMaxAge);
  EXPECT_EQ(taken.item, Bytes{1});
  // ...so the rest of it follows even once it is older than the bound, and the next group and
  // the lone element after it, both stale by then, are dropped.
  std::size_t stale = 0;
  EXPECT_EQ(take_all_fresh(receiver, kT0 + kMaxAge * 2, stale), (std::vector<Bytes>{{2}, {3}}));
  EXPECT_EQ(stale, 3u);

  // A group whose head was dropped loses its tail too, even a tail the clock alone would keep.
  sender.push_all({{7}, {8}}, kT0);
  sender.push({9}, kT0 + kMaxAge * 10);
  taken = receiver.take_fresh(kT0 + kMaxAge * 10, kMaxAge);
  EXPECT_EQ(taken.item, Bytes{9});
  EXPECT_EQ(taken.stale, 2u);
}

TEST(Channel, APlainTakeLetsTheRestOfItsGroupFollow) {
  auto [sender, receiver] = make_channel();
  sender.push({1}, kT0);
  sender.push_all({{2}, {3}}, kT0);
  receiver.take_fresh(kT0, kMaxAge);  // takes 1
  EXPECT_EQ(receiver.try_take().item, Bytes{2});
  // A plain take hands the element out, so the rest of its group is kept by take_fresh.
  const TakeResult taken = receiver.take_fresh(kT0 + std::chrono::hours(1), kMaxAge);
  EXPECT_EQ(taken.item, Bytes{3});
  EXPECT_EQ(taken.stale, 0u);
}

TEST(Channel, CarriesEveryElementAcrossThreadsInOrder) {
  auto [sender, receiver] = make_channel();
  constexpr std::uint32_t kCount = 20'000;
  std::thread producer([sender = std::move(sender)]() mutable {
    for (std::uint32_t i = 0; i < kCount; ++i) {
      sender.push(Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
    }
  });
  std::uint32_t next = 0;
  for (;;) {
    TakeResult taken = receiver.try_take();
    if (taken.status == TakeStatus::Disconnected) break;
    if (taken.status == TakeStatus::Empty) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(taken.item,
              (Bytes{static_cast<std::uint8_t>(next), static_cast<std::uint8_t>(next >> 8)}));
    ++next;
  }
  producer.join();
  EXPECT_EQ(next, kCount);
}

// The receiver sleeps until there is work: it hears of the first element pushed into an empty
// queue, once, and of the last sender leaving; pushes into a queue that already holds something
// and failed pushes tell it nothing.
TEST(Channel, NotifiesOnTheEmptyToNonEmptyEdgeAndWhenTheLastSenderGoes) {
  Channel channel = make_channel({.max_items = 3, .max_bytes = SIZE_MAX});
  int notices = 0;
  channel.receiver.set_notifier([&] { ++notices; });

  channel.sender.push({1});
  EXPECT_EQ(notices, 1);
  channel.sender.push({2});
  channel.sender.push_all({{3}});
  EXPECT_EQ(notices, 1) << "the queue was not empty";
  EXPECT_EQ(channel.sender.push({4}), PushResult::Full);
  EXPECT_EQ(notices, 1);

  while (channel.receiver.try_take().status == TakeStatus::Item) {
  }
  channel.sender.push_all({{5}, {6}});
  EXPECT_EQ(notices, 2) << "a group into the empty queue is one edge";
  channel.sender.push_all({});
  EXPECT_EQ(notices, 2);

  ChannelSender copy = channel.sender;
  channel.sender.reset();
  EXPECT_EQ(notices, 2) << "a sender is left";
  copy.reset();
  EXPECT_EQ(notices, 3);
}

TEST(Channel, ARemovedNotifierIsNotCalledAndNeitherIsOneOfAReleasedReceiver) {
  Channel channel = make_channel();
  int notices = 0;
  channel.receiver.set_notifier([&] { ++notices; });
  channel.receiver.set_notifier({});
  channel.sender.push({1});
  EXPECT_EQ(notices, 0);

  Channel other = make_channel();
  other.receiver.set_notifier([&] { ++notices; });
  other.receiver.reset();
  EXPECT_EQ(other.sender.push({1}), PushResult::Disconnected);
  other.sender.reset();
  EXPECT_EQ(notices, 0);
}

// A sender asks for room once the queue is over half full (of either bound) and hears once,
// from the receiver's take, when it is down to an eighth.
TEST(Channel, ASenderThatAwaitsRoomHearsOnceWhenTheQueueHasDrained) {
  auto [sender, receiver] = make_channel(ChannelBounds{.max_items = 16, .max_bytes = 1000});
  int told = 0;
  sender.set_room_notifier([&] { ++told; });
  for (std::uint8_t i = 0; i < 8; ++i) ASSERT_EQ(sender.push({i}), PushResult::Accepted);
  EXPECT_FALSE(sender.await_room_if_filling());  // half is not over half
  ASSERT_EQ(sender.push({8}), PushResult::Accepted);
  EXPECT_EQ(sender.free_items(), 7u);
  EXPECT_TRUE(sender.await_room_if_filling());
  EXPECT_TRUE(sender.room_awaited());

  std::vector<Bytes> out;
  (void)receiver.take_batch(6, out);  // 3 left: more than an eighth (2)
  EXPECT_EQ(told, 0);
  (void)receiver.try_take();
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(sender.room_awaited());
  (void)receiver.try_take();
  EXPECT_EQ(told, 1);

  // The byte bound counts the same way.
  EXPECT_EQ(sender.push(Bytes(501, 0)), PushResult::Accepted);  // behind one 1-byte element
  EXPECT_TRUE(sender.await_room_if_filling());
  (void)receiver.try_take();
  EXPECT_EQ(told, 1);  // 501 bytes are still over an eighth of 1000
  (void)receiver.try_take();
  EXPECT_EQ(told, 2);
}

TEST(Channel, LookReadsTheCountAndTheSendersTogether) {
  Channel channel = make_channel();
  channel.sender.push({1});
  auto look = channel.receiver.look();
  EXPECT_EQ(look.items, 1u);
  EXPECT_FALSE(look.senders_gone);
  channel.sender.reset();
  look = channel.receiver.look();
  EXPECT_EQ(look.items, 1u);
  EXPECT_TRUE(look.senders_gone);
}

}  // namespace
}  // namespace torvane

namespace torvane {
namespace {

TEST(Channel, ABatchTakeReportsWhatItTookThenEmptyThenDisconnected) {
  auto [sender, receiver] = make_channel();
  for (std::uint8_t i = 0; i < 5; ++i) sender.push({i}, kT0);
  std::vector<Bytes> out;
  BatchResult batch = receiver.take_batch(3, out);
  EXPECT_EQ(batch.status, TakeStatus::Item);
  EXPECT_EQ(batch.taken, 3u);
  EXPECT_EQ(out, (std::vector<Bytes>{{0}, {1}, {2}}));
  // What is left goes out even after the last sender, before Disconnected.
  sender.reset();
  batch = receiver.take_batch(10, out);
  EXPECT_EQ(batch.status, TakeStatus::Item);
  EXPECT_EQ(batch.taken, 2u);
  EXPECT_EQ(receiver.take_batch(10, out).status, TakeStatus::Disconnected);
  EXPECT_EQ(out.size(), 5u);

  auto [live_sender, live_receiver] = make_channel();
  live_sender.push({1}, kT0);
  out.clear();
  // Everything stale: nothing taken, the discards counted, the queue merely empty.
  batch = live_receiver.take_fresh_batch(10, kT0 + kMaxAge * 2, kMaxAge, out);
  EXPECT_EQ(batch.status, TakeStatus::Empty);
  EXPECT_EQ(batch.stale, 1u);
  EXPECT_TRUE(out.empty());
}

// A bounded channel between two threads, groups pushed against the bound and retried when it is
// full, batches taken at the other end: every group arrives whole and in order (and a
// ThreadSanitizer build checks the locking).
TEST(Channel, CarriesBoundedGroupsAcrossThreadsInBatches) {
  auto [sender, receiver] = make_channel({.max_items = 16, .max_bytes = 64});
  constexpr std::uint32_t kGroups = 5'000;
  std::thread producer([sender = std::move(sender)]() mutable {
    for (std::uint32_t i = 0; i < kGroups; ++i) {
      const auto tag = static_cast<std::uint8_t>(i);
      const std::size_t size = 1 + i % 3;
      for (int attempt = 0; attempt < 10'000'000; ++attempt) {
        std::vector<Bytes> group(size, Bytes(1 + i % 5, tag));
        if (sender.push_all(std::move(group)) == PushResult::Accepted) break;
        std::this_thread::yield();
      }
    }
  });
  std::vector<Bytes> taken;
  std::uint32_t group = 0;
  std::size_t left_in_group = 1;
  bool done = false;
  for (int turn = 0; turn < 100'000'000 && !done; ++turn) {
    taken.clear();
    const BatchResult batch = receiver.take_batch(7, taken);
    if (batch.status == TakeStatus::Disconnected) done = true;
    if (batch.status == TakeStatus::Empty) std::this_thread::yield();
    for (const Bytes& element : taken) {
      ASSERT_EQ(element, Bytes(1 + group % 5, static_cast<std::uint8_t>(group)));
      if (--left_in_group == 0) {
        ++group;
        left_in_group = 1 + group % 3;
      }
    }
  }
  producer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(group, kGroups);
}

}  // namespace
}  // namespace torvane
