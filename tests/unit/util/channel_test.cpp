#include "util/channel.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace torvane
