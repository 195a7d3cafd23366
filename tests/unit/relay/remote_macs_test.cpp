// The table of remote MACs, fed by announcements: where unicast for a MAC on another relay goes.

#include "relay/cluster/remote_macs.hpp"

#include <gtest/gtest.h>

namespace torvane::relay::cluster {
namespace {

using namespace std::chrono_literals;

const std::string kA = "aaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbb";
constexpr MacAddress kOne{0x02, 0, 0, 0, 0, 1};
constexpr MacAddress kTwo{0x02, 0, 0, 0, 0, 2};
const Clock::time_point t0 = Clock::time_point{} + 1000h;

TEST(RemoteMacs, AnnouncedMacsRouteToTheirRelayAndMove) {
  RemoteMacs table(15s);
  table.apply({AnnouncementKind::Here, kA, {kOne, kTwo}}, t0);
  EXPECT_EQ(table.owner(kOne, t0), kA);
  EXPECT_EQ(table.owner(kTwo, t0), kA);
  // The client moved: its MAC is on B now.
  table.apply({AnnouncementKind::Here, kB, {kOne}}, t0 + 1s);
  EXPECT_EQ(table.owner(kOne, t0 + 1s), kB);
  // A late "gone" from A does not take it from B.
  table.apply({AnnouncementKind::Gone, kA, {kOne, kTwo}}, t0 + 2s);
  EXPECT_EQ(table.owner(kOne, t0 + 2s), kB);
  EXPECT_FALSE(table.owner(kTwo, t0 + 2s));
  table.forget(kOne);
  EXPECT_FALSE(table.owner(kOne, t0 + 2s));
  EXPECT_EQ(table.size(), 0u);
}

TEST(RemoteMacs, ByeForgetsTheRelayAlone) {
  RemoteMacs table(15s);
  table.apply({AnnouncementKind::Here, kA, {kOne}}, t0);
  table.apply({AnnouncementKind::Here, kB, {kTwo}}, t0);
  table.apply({AnnouncementKind::Bye, kA, {}}, t0);
  EXPECT_FALSE(table.owner(kOne, t0));
  EXPECT_EQ(table.owner(kTwo, t0), kB);
}

TEST(RemoteMacs, EntriesNotAnnouncedAgainExpire) {
  RemoteMacs table(15s);
  table.apply({AnnouncementKind::Here, kA, {kOne, kTwo}}, t0);
  table.apply({AnnouncementKind::Here, kA, {kTwo}}, t0 + 10s);
  EXPECT_FALSE(table.owner(kOne, t0 + 15s)) << "past its ttl, even before a sweep";
  EXPECT_EQ(table.owner(kTwo, t0 + 15s), kA);
  EXPECT_EQ(table.expire(t0 + 15s), 1u);
  EXPECT_EQ(table.size(), 1u);
}

TEST(RemoteMacs, IsBounded) {
  RemoteMacs table(15s, 1);
  EXPECT_EQ(table.apply({AnnouncementKind::Here, kA, {kOne, kTwo}}, t0), 1u);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.owner(kOne, t0), kA);
  // One already known is still moved when full.
  EXPECT_EQ(table.apply({AnnouncementKind::Here, kB, {kOne}}, t0), 0u);
  EXPECT_EQ(table.owner(kOne, t0), kB);
}

}  // namespace
}  // namespace torvane::relay::cluster
