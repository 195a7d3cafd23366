/*
 * Checks which session a MAC belongs to in MacTable, whether it was learned from traffic or bound
 * by registering. Learning is limited per session and cannot take a MAC from another session;
 * binding can, and does not count against the limit. Removing a learned MAC, or binding it, gives
 * its place back to the session that had learned it.
 */
#include "relay/mac_table.hpp"

#include <gtest/gtest.h>

namespace torvane::relay {
namespace {

MacAddress mac(std::uint8_t last) { return {0x52, 0x54, 0, 0, 0, last}; }

TEST(MacTable, LearnsWithinTheLimitAndNeverFromAnotherSession) {
  MacTable table(2);
  EXPECT_EQ(table.lookup(mac(1)), std::nullopt);
  EXPECT_EQ(table.learn(mac(1), 7), LearnResult::Learned);
  EXPECT_EQ(table.lookup(mac(1)), SessionId{7});
  EXPECT_EQ(table.learn(mac(1), 7), LearnResult::Held) << "a MAC it holds is not new";
  // The holder is compared before the limit matters: session 8 has learned nothing and has room,
  // yet it is refused.
  EXPECT_EQ(table.learn(mac(1), 8), LearnResult::HeldElsewhere);
  EXPECT_EQ(table.lookup(mac(1)), SessionId{7}) << "a learned MAC does not move by learning";
  EXPECT_EQ(table.learn(mac(2), 7), LearnResult::Learned);
  EXPECT_EQ(table.learn(mac(3), 7), LearnResult::OverLimit);
  EXPECT_EQ(table.lookup(mac(3)), std::nullopt);
  EXPECT_EQ(table.learn(mac(3), 8), LearnResult::Learned) << "the limit is per session";
  EXPECT_EQ(table.learned_by(7), 2u);
  EXPECT_EQ(table.size(), 3u);
}

TEST(MacTable, DefaultLearnsNothingButBindsRegisteredMacs) {
  // The default limit is 0, so even a first learn is over it, while bind still works.
  MacTable table;
  EXPECT_EQ(table.learn(mac(1), 7), LearnResult::OverLimit);
  table.bind(mac(2), 7);
  EXPECT_EQ(table.learn(mac(2), 7), LearnResult::Held);
  EXPECT_EQ(table.learn(mac(2), 8), LearnResult::HeldElsewhere);
  EXPECT_EQ(table.learned_by(7), 0u);
}

TEST(MacTable, RegisteringTakesALearnedMacAndFreesItsRoom) {
  MacTable table(1);
  EXPECT_EQ(table.learn(mac(1), 7), LearnResult::Learned);
  // Session 8 takes the MAC that session 7 had learned. Session 7's count drops to 0, which is
  // what lets it learn mac 2 below with a limit of 1.
  table.bind(mac(1), 8);
  EXPECT_EQ(table.lookup(mac(1)), SessionId{8});
  EXPECT_EQ(table.learn(mac(1), 7), LearnResult::HeldElsewhere);
  EXPECT_EQ(table.learned_by(7), 0u);
  EXPECT_EQ(table.learn(mac(2), 7), LearnResult::Learned);
  // A session binding a MAC it had learned: it is now registered, and room is freed.
  table.bind(mac(2), 7);
  EXPECT_EQ(table.learned_by(7), 0u);
  EXPECT_EQ(table.learn(mac(3), 7), LearnResult::Learned);
  EXPECT_EQ(table.size(), 3u);
}

TEST(MacTable, ForgetSessionRemovesOnlyItsMacs) {
  MacTable table(4);
  table.learn(mac(1), 7);
  table.bind(mac(2), 7);
  table.bind(mac(3), 8);
  // Both the learned and the bound MAC of session 7 go, and its count with them.
  table.forget_session(7);
  EXPECT_EQ(table.lookup(mac(1)), std::nullopt);
  EXPECT_EQ(table.lookup(mac(2)), std::nullopt);
  EXPECT_EQ(table.lookup(mac(3)), SessionId{8});
  EXPECT_EQ(table.learned_by(7), 0u);
  EXPECT_EQ(table.learn(mac(1), 9), LearnResult::Learned);
}

TEST(MacTable, ForgetsOneMacOnlyForItsHolder) {
  MacTable table(1);
  table.learn(mac(1), 7);
  // A forget naming the wrong session changes nothing.
  table.forget(mac(1), 8);
  EXPECT_EQ(table.lookup(mac(1)), SessionId{7}) << "another session's MAC stays";
  table.forget(mac(1), 7);
  EXPECT_EQ(table.lookup(mac(1)), std::nullopt);
  EXPECT_EQ(table.size(), 0u);
  // The room it took is free again.
  EXPECT_EQ(table.learn(mac(2), 7), LearnResult::Learned);
}

}  // namespace
}  // namespace torvane::relay
