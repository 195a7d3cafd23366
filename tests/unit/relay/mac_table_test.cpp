#include "relay/mac_table.hpp"

#include <gtest/gtest.h>

namespace torvane::relay {
namespace {

MacAddress mac(std::uint8_t last) { return {0x52, 0x54, 0, 0, 0, last}; }

TEST(MacTable, LearnsAndMoves) {
  MacTable table;
  EXPECT_EQ(table.lookup(mac(1)), std::nullopt);
  EXPECT_TRUE(table.learn(mac(1), 7));
  EXPECT_EQ(table.lookup(mac(1)), SessionId{7});
  EXPECT_TRUE(table.learn(mac(1), 8));
  EXPECT_EQ(table.lookup(mac(1)), SessionId{8});
  EXPECT_EQ(table.size(), 1u);
}

TEST(MacTable, ForgetSessionRemovesOnlyItsMacs) {
  MacTable table;
  table.learn(mac(1), 7);
  table.learn(mac(2), 7);
  table.bind(mac(3), 8);
  table.forget_session(7);
  EXPECT_EQ(table.lookup(mac(1)), std::nullopt);
  EXPECT_EQ(table.lookup(mac(2)), std::nullopt);
  EXPECT_EQ(table.lookup(mac(3)), SessionId{8});
}

TEST(MacTable, LimitsLearnedMacsPerSession) {
  MacTable table(2);
  EXPECT_TRUE(table.learn(mac(1), 7));
  EXPECT_TRUE(table.learn(mac(2), 7));
  EXPECT_FALSE(table.learn(mac(3), 7));
  EXPECT_EQ(table.lookup(mac(3)), std::nullopt);
  EXPECT_TRUE(table.learn(mac(1), 7)) << "a MAC it already holds is not new";
  EXPECT_TRUE(table.learn(mac(3), 8)) << "the limit is per session";
  // A MAC moving away frees room.
  EXPECT_TRUE(table.learn(mac(2), 8));
  EXPECT_TRUE(table.learn(mac(4), 7));
  // A registered MAC is bound whatever the limit.
  table.bind(mac(5), 7);
  EXPECT_EQ(table.lookup(mac(5)), SessionId{7});
}

TEST(MacTable, ForgetsOneMacOnlyForItsHolder) {
  MacTable table(1);
  table.bind(mac(1), 7);
  table.forget(mac(1), 8);
  EXPECT_EQ(table.lookup(mac(1)), SessionId{7}) << "another session's MAC stays";
  table.forget(mac(1), 7);
  EXPECT_EQ(table.lookup(mac(1)), std::nullopt);
  EXPECT_EQ(table.size(), 0u);
  // The room it took is free again.
  EXPECT_TRUE(table.learn(mac(2), 7));
}

}  // namespace
}  // namespace torvane::relay
