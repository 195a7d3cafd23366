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
  while (auto item = inbox.pop()) {
    out.push_back(std::to_string(item->session) + ":" +
                  std::string(item->datagram.begin(), item->datagram.end()));
  }
  return out;
}

TEST(FairInbox, SessionsTakeTurnsAndEachKeepsItsOrder) {
  FairInbox inbox(100, 1000);
  for (const char* text : {"a", "b", "c", "d"}) ASSERT_TRUE(inbox.push(1, bytes(text)));
  ASSERT_TRUE(inbox.push(2, bytes("x")));
  ASSERT_TRUE(inbox.push(3, bytes("y")));
  ASSERT_TRUE(inbox.push(2, bytes("z")));
  EXPECT_EQ(inbox.waiting(), 7u);
  EXPECT_EQ(drain(inbox),
            (std::vector<std::string>{"1:a", "2:x", "3:y", "1:b", "2:z", "1:c", "1:d"}));
  EXPECT_TRUE(inbox.empty());
  EXPECT_EQ(inbox.pop(), std::nullopt);
}

TEST(FairInbox, ASessionOverItsBoundLosesOnlyItsOwnNewest) {
  FairInbox inbox(3, 1000);
  for (int i = 0; i < 10; ++i) inbox.push(1, bytes(std::to_string(i)));
  EXPECT_EQ(inbox.waiting_for(1), 3u);
  EXPECT_TRUE(inbox.push(2, bytes("quiet")));
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"1:0", "2:quiet", "1:1", "1:2"}));
}

TEST(FairInbox, TheWholeInboxHasABoundToo) {
  FairInbox inbox(3, 4);
  EXPECT_TRUE(inbox.push(1, bytes("a")));
  EXPECT_TRUE(inbox.push(2, bytes("b")));
  EXPECT_TRUE(inbox.push(3, bytes("c")));
  EXPECT_TRUE(inbox.push(4, bytes("d")));
  EXPECT_FALSE(inbox.push(5, bytes("e")));
  EXPECT_EQ(inbox.waiting_for(5), 0u);
  inbox.pop();
  EXPECT_TRUE(inbox.push(5, bytes("e")));
}

TEST(FairInbox, AForgottenSessionLeavesNothingAndLosesItsTurn) {
  FairInbox inbox(10, 100);
  inbox.push(1, bytes("a"));
  inbox.push(2, bytes("b"));
  inbox.push(1, bytes("c"));
  inbox.forget(1);
  inbox.forget(9);  // nothing waiting
  EXPECT_EQ(inbox.waiting(), 1u);
  inbox.push(1, bytes("new"));  // the same id again starts at the back
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"2:b", "1:new"}));
}

TEST(FairInbox, ABoundOfZeroKeepsNothing) {
  FairInbox inbox(0, 10);
  EXPECT_FALSE(inbox.push(1, bytes("a")));
  EXPECT_TRUE(inbox.empty());
  EXPECT_EQ(inbox.pop(), std::nullopt);
}

}  // namespace
}  // namespace torvane::relay
