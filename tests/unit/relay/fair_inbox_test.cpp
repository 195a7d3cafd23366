/*
 * Checks the order and the limits of an inbox that queues datagrams per session and hands them out
 * in turns. Tests push short texts and compare what drain pops, written as "session:text", so one
 * list shows both the turns and the order within a session. The limits are counted in charged
 * bytes, one per session and one for the whole inbox; `ones` expresses them as a number of
 * one-byte datagrams. Other tests cover holding, releasing and forgetting a session, and the reuse
 * of datagram buffers.
 */
#include "relay/fair_inbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvane::relay {
namespace {

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The order in which everything waiting comes out, as "session:text".
std::vector<std::string> drain(FairInbox& inbox) {
  std::vector<std::string> out;
  // Ends when nothing may come out, which is not the same as empty: datagrams of held sessions
  // stay behind.
  while (auto item = inbox.pop()) {
    out.push_back(std::to_string(item->session) + ":" +
                  std::string(item->datagram.begin(), item->datagram.end()));
  }
  return out;
}

// Bounds that hold `count` one-byte datagrams.
constexpr std::size_t ones(std::size_t count) { return count * FairInbox::charge(1); }

TEST(FairInbox, SessionsTakeTurnsAndEachKeepsItsOrder) {
  FairInbox inbox(ones(100), ones(1000));
  for (const char* text : {"a", "b", "c", "d"}) ASSERT_TRUE(inbox.push(1, bytes(text)));
  ASSERT_TRUE(inbox.push(2, bytes("x")));
  ASSERT_TRUE(inbox.push(3, bytes("y")));
  ASSERT_TRUE(inbox.push(2, bytes("z")));
  EXPECT_EQ(inbox.waiting(), 7u);
  // The first round serves 1, 2 and 3, the second 1 and 2, and after that session 1 alone has
  // datagrams left.
  EXPECT_EQ(drain(inbox),
            (std::vector<std::string>{"1:a", "2:x", "3:y", "1:b", "2:z", "1:c", "1:d"}));
  EXPECT_TRUE(inbox.empty());
  EXPECT_EQ(inbox.pop(), std::nullopt);
}

TEST(FairInbox, ASessionOverItsBoundLosesOnlyItsOwnNewest) {
  FairInbox inbox(ones(3), ones(1000));
  // "0" to "2" fill the bound and the seven later pushes are refused; their results are ignored
  // here because the counts below show it.
  for (int i = 0; i < 10; ++i) inbox.push(1, bytes(std::to_string(i)));
  EXPECT_EQ(inbox.waiting_for(1), 3u);
  // Refused datagrams add nothing to the byte count.
  EXPECT_EQ(inbox.bytes(), ones(3));
  EXPECT_TRUE(inbox.push(2, bytes("q")));
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"1:0", "2:q", "1:1", "1:2"}));
  EXPECT_EQ(inbox.bytes(), 0u);
}

// A byte bound lets many small datagrams wait where it holds few large ones.
TEST(FairInbox, TheBoundIsInBytes) {
  FairInbox inbox(FairInbox::charge(1000) * 2, ones(100000));
  EXPECT_TRUE(inbox.push(1, std::vector<std::uint8_t>(1000)));
  EXPECT_TRUE(inbox.push(1, std::vector<std::uint8_t>(1000)));
  EXPECT_FALSE(inbox.push(1, std::vector<std::uint8_t>(1000)));
  std::size_t small = 0;
  while (inbox.push(2, bytes("x"))) ++small;
  // Session 2 has a whole bound of its own, although session 1 has used up hers. The division
  // rounds down because a datagram that fits only in part is refused.
  EXPECT_EQ(small, FairInbox::charge(1000) * 2 / FairInbox::charge(1));
}

TEST(FairInbox, TheWholeInboxHasABoundToo) {
  FairInbox inbox(ones(3), ones(4));
  EXPECT_TRUE(inbox.push(1, bytes("a")));
  EXPECT_TRUE(inbox.push(2, bytes("b")));
  EXPECT_TRUE(inbox.push(3, bytes("c")));
  EXPECT_TRUE(inbox.push(4, bytes("d")));
  // No session is near its own bound of three, so the total of four is what refuses.
  EXPECT_FALSE(inbox.push(5, bytes("e")));
  EXPECT_EQ(inbox.waiting_for(5), 0u);
  // Whichever datagram comes out, its place is free for any session.
  inbox.pop();
  EXPECT_TRUE(inbox.push(5, bytes("e")));
}

TEST(FairInbox, AForgottenSessionLeavesNothingAndLosesItsTurn) {
  FairInbox inbox(ones(10), ones(100));
  inbox.push(1, bytes("a"));
  inbox.push(2, bytes("b"));
  inbox.push(1, bytes("c"));
  inbox.forget(1);
  inbox.forget(9);  // nothing waiting
  EXPECT_EQ(inbox.waiting(), 1u);
  EXPECT_EQ(inbox.bytes(), ones(1));
  inbox.push(1, bytes("n"));  // the same id again starts at the back
  // Session 1 was first in line before it was forgotten; now it comes after 2.
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"2:b", "1:n"}));
}

TEST(FairInbox, AHeldSessionWaitsInOrderAndGetsItsTurnsBackWhenReleased) {
  FairInbox inbox(ones(100), ones(1000));
  ASSERT_TRUE(inbox.push(1, bytes("a")));
  ASSERT_TRUE(inbox.push(2, bytes("x")));
  inbox.hold(1);
  ASSERT_TRUE(inbox.push(1, bytes("b")));  // a held session may still fill its own queue
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"2:x"}));
  // ready() asks whether pop would give something, empty() whether anything is stored. A held
  // session's datagrams make the two differ.
  EXPECT_FALSE(inbox.ready());
  EXPECT_FALSE(inbox.empty());
  EXPECT_EQ(inbox.waiting_for(1), 2u);

  inbox.release(1);
  // A second turn for session 1 would bring "1:b" out ahead of "2:y" below.
  inbox.release(1);  // once is enough; again changes nothing
  ASSERT_TRUE(inbox.push(2, bytes("y")));
  EXPECT_TRUE(inbox.ready());
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"1:a", "2:y", "1:b"}));

  // Held with nothing waiting, then released: it takes its turn from its next datagram on.
  inbox.hold(3);
  ASSERT_TRUE(inbox.push(3, bytes("p")));
  EXPECT_FALSE(inbox.ready());
  inbox.forget(3);
  ASSERT_TRUE(inbox.push(3, bytes("q")));  // forgetting ends the hold too
  // "p" went with the forgotten session, so only "q" is left.
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"3:q"}));
  EXPECT_TRUE(inbox.empty());
}

TEST(FairInbox, ABoundOfZeroKeepsNothing) {
  FairInbox inbox(0, 10);
  EXPECT_FALSE(inbox.push(1, bytes("a")));
  EXPECT_TRUE(inbox.empty());
  EXPECT_EQ(inbox.pop(), std::nullopt);
}

TEST(FairInbox, AHandedBackBufferCarriesALaterDatagram) {
  FairInbox inbox(ones(100), ones(1000));
  ASSERT_TRUE(inbox.push(1, bytes("first datagram")));
  auto first = inbox.pop();
  ASSERT_TRUE(first);
  // Moving a vector hands over its storage, so an equal address later proves that the same buffer
  // was used again.
  const std::uint8_t* buffer = first->datagram.data();
  inbox.recycle(std::move(first->datagram));
  EXPECT_EQ(inbox.spare_buffers(), 1u);
  // Shorter than the first: what the buffer held before must not show through.
  ASSERT_TRUE(inbox.push(2, bytes("next")));
  EXPECT_EQ(inbox.spare_buffers(), 0u);
  const auto next = inbox.pop();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->datagram.data(), buffer);
  EXPECT_EQ(std::string(next->datagram.begin(), next->datagram.end()), "next");
  EXPECT_EQ(next->session, 2u);
}

TEST(FairInbox, SpareBuffersStayFewAndSmall) {
  // Bounds of 1 GiB, far above anything used here, so they play no part.
  FairInbox inbox(1 << 30, 1 << 30);
  inbox.recycle(std::vector<std::uint8_t>(64 * 1024));
  EXPECT_EQ(inbox.spare_buffers(), 0u) << "a buffer larger than any datagram is let go";
  for (int i = 0; i < 10'000; ++i) inbox.recycle(std::vector<std::uint8_t>(1200));
  // Shows that there is a cap without fixing its value, which may change freely.
  EXPECT_LT(inbox.spare_buffers(), 10'000u);
  EXPECT_GT(inbox.spare_buffers(), 0u);
}

TEST(FairInbox, ASessionWhoseQueueEmptiedGetsTurnsAgainAndHoldsStillWork) {
  FairInbox inbox(ones(100), ones(1000));
  ASSERT_TRUE(inbox.push(1, bytes("a")));
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"1:a"}));
  EXPECT_FALSE(inbox.ready()) << "an emptied queue has no turn";
  inbox.hold(1);
  inbox.release(1);
  // A turn given here would belong to an empty queue.
  EXPECT_FALSE(inbox.ready()) << "released with nothing waiting: still no turn";
  ASSERT_TRUE(inbox.push(1, bytes("b")));
  ASSERT_TRUE(inbox.push(2, bytes("x")));
  inbox.hold(1);
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"2:x"}));
  inbox.release(1);
  ASSERT_TRUE(inbox.push(1, bytes("c")));
  // "b" waited through the hold and still comes before the later "c".
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"1:b", "1:c"}));
  EXPECT_TRUE(inbox.empty());
  EXPECT_EQ(inbox.bytes(), 0u);
}

}  // namespace
}  // namespace torvane::relay
