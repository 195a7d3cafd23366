#include "relay/forward_holds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace torvane::relay {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReserve = 8;
const Clock::time_point kStart{};

ForwardHolds holds() { return ForwardHolds({.reserve = kReserve, .max_hold = 100ms}); }

std::vector<SessionId> sorted(std::vector<SessionId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(ForwardHolds, ASenderIsHeldOnlyWhenItsReceiversQueueRunsShortAndItsOwnDoesNot) {
  struct Case {
    const char* what;
    SessionId sender;
    std::size_t receiver_room;
    std::size_t sender_room;
    bool held;
  };
  const Case cases[] = {
      {"room to spare", 1, kReserve, 100, false},
      {"receiver nearly full", 1, kReserve - 1, 100, true},
      {"receiver full", 1, 0, 100, true},
      {"the sender's own queue nearly full too", 1, 0, kReserve - 1, false},
      {"a frame to itself", 2, 0, 100, false},
  };
  for (const Case& c : cases) {
    ForwardHolds h = holds();
    const auto decision = h.after_unicast(c.sender, 2, c.receiver_room, c.sender_room, kStart);
    EXPECT_EQ(decision.hold_sender, c.held) << c.what;
    EXPECT_EQ(h.is_held(c.sender), c.held) << c.what;
    EXPECT_FALSE(decision.release_receiver) << c.what;
  }
}

TEST(ForwardHolds, TheReceiversRoomReleasesEverySenderHeldForItAndNoOther) {
  ForwardHolds h = holds();
  EXPECT_TRUE(h.after_unicast(1, 9, 0, 100, kStart).hold_sender);
  EXPECT_TRUE(h.after_unicast(2, 9, 0, 100, kStart).hold_sender);
  EXPECT_TRUE(h.after_unicast(3, 8, 0, 100, kStart).hold_sender);
  // A held sender's next datagram of the same frame does not begin a second hold.
  EXPECT_FALSE(h.after_unicast(1, 9, 0, 100, kStart).hold_sender);
  EXPECT_EQ(h.holds(), 3u);

  EXPECT_EQ(sorted(h.on_room(9)), (std::vector<SessionId>{1, 2}));
  EXPECT_TRUE(h.on_room(9).empty());
  EXPECT_TRUE(h.is_held(3));
  EXPECT_EQ(h.forget(8), (std::vector<SessionId>{3}));  // its receiver is gone
  EXPECT_EQ(h.held_count(), 0u);
}

// Two sessions streaming to each other: each one's queue drains only with the other's
// acknowledgements, so they must never both be held.
TEST(ForwardHolds, HoldsNeverWaitOnEachOtherInACircle) {
  ForwardHolds h = holds();
  EXPECT_TRUE(h.after_unicast(1, 2, 0, 100, kStart).hold_sender);
  const auto back = h.after_unicast(2, 1, 0, 100, kStart);
  EXPECT_TRUE(back.release_receiver);
  EXPECT_TRUE(back.hold_sender);
  EXPECT_FALSE(h.is_held(1));
  EXPECT_TRUE(h.is_held(2));
  // Released as a receiver, 1 is no longer waiting for 2's room: nothing to release for it.
  EXPECT_EQ(h.on_room(2), (std::vector<SessionId>{}));
  EXPECT_EQ(h.on_room(1), (std::vector<SessionId>{2}));
}

TEST(ForwardHolds, AHoldEndsAfterItsLongestEvenWithoutRoom) {
  ForwardHolds h = holds();
  EXPECT_TRUE(h.after_unicast(1, 9, 0, 100, kStart).hold_sender);
  EXPECT_TRUE(h.after_unicast(2, 9, 0, 100, kStart + 60ms).hold_sender);
  EXPECT_TRUE(h.expire(kStart + 99ms).empty());
  EXPECT_EQ(h.expire(kStart + 100ms), (std::vector<SessionId>{1}));
  // The receiver stalled: no new hold for it, until its queue drains again.
  EXPECT_TRUE(h.is_stalled(9));
  EXPECT_FALSE(h.after_unicast(1, 9, 0, 100, kStart + 100ms).hold_sender);
  EXPECT_EQ(h.expire(kStart + 160ms), (std::vector<SessionId>{2}));
  EXPECT_TRUE(h.on_room(9).empty());
  EXPECT_FALSE(h.is_stalled(9));
  EXPECT_TRUE(h.after_unicast(1, 9, 0, 100, kStart + 200ms).hold_sender);
  EXPECT_EQ(h.on_room(9), (std::vector<SessionId>{1}));
  // A closed sender's hold simply ends.
  EXPECT_TRUE(h.after_unicast(3, 9, 0, 100, kStart).hold_sender);
  EXPECT_TRUE(h.forget(3).empty());
  EXPECT_FALSE(h.is_held(3));
}

}  // namespace
}  // namespace torvane::relay
