/*
 * Checks when the reassembly table gives up on partial frames: too many payload bytes, too many
 * entries, or too long without a newly stored chunk. Tests feed chunks through the fixture's add,
 * which passes the fixture's own time, then look at which ids still have an entry and at the
 * counters. Room is made by dropping the least recently touched entries, while a completing chunk
 * leaves the others alone. Expiry runs inside add and expire, not in the queries, so time moved by
 * advance shows only after one of those calls.
 */
#include <gtest/gtest.h>

#include "protocol/reassembly.hpp"
#include "reassembly_fixture.hpp"

namespace torvane::protocol {
namespace {

using namespace std::chrono_literals;
using testing_support::ReassemblyTest;

class ReassemblyBoundsTest : public ReassemblyTest {
 protected:
  static ReassemblyLimits limits(std::size_t max_bytes, std::size_t max_entries) {
    return ReassemblyLimits{.max_bytes = max_bytes, .max_entries = max_entries, .max_idle = 5s};
  }
  static Bytes filler(std::size_t size) { return Bytes(size, 0xEE); }
};

TEST_F(ReassemblyBoundsTest, ByteBoundPushesOutTheOldestEntries) {
  ReassemblyTable table(limits(1000, 100));
  add(table, chunk(1, 0, 2, filler(500)));
  add(table, chunk(2, 0, 2, filler(300)));
  add(table, chunk(3, 0, 2, filler(200)));
  EXPECT_EQ(table.buffered_bytes(), 1000u);  // exactly at the bound: nothing goes

  // 1000 + 600 is too much, and without entry 1 it is still 1100, so entry 2 goes too, leaving 200
  // + 600 = 800.
  add(table, chunk(4, 0, 2, filler(600)));
  EXPECT_FALSE(table.has_entry(1));
  EXPECT_FALSE(table.has_entry(2));
  EXPECT_TRUE(table.has_entry(3));
  EXPECT_TRUE(table.has_entry(4));
  EXPECT_EQ(table.buffered_bytes(), 800u);
}

TEST_F(ReassemblyBoundsTest, TheChunkThatCompletesAFramePushesNothingOut) {
  ReassemblyTable table(limits(1000, 100));
  add(table, chunk(1, 0, 2, filler(600)));
  add(table, chunk(2, 0, 2, filler(400)));
  ASSERT_EQ(table.buffered_bytes(), 1000u);
  // Frame 2's last chunk would not fit beside what waits, but it is never stored.
  const auto second = add(table, chunk(2, 1, 2, filler(500)));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->frame.size(), 900u);
  EXPECT_TRUE(table.has_entry(1));
  EXPECT_EQ(table.buffered_bytes(), 600u);
  const auto first = add(table, chunk(1, 1, 2, filler(300)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame.size(), 900u);
  EXPECT_EQ(table.buffered_bytes(), 0u);
  EXPECT_EQ(table.charged_bytes(), 0u);
}

TEST_F(ReassemblyBoundsTest, OldestMeansLeastRecentlyTouched) {
  ReassemblyTable table(limits(1000, 3));
  add(table, chunk(1, 0, 3, filler(100)));
  add(table, chunk(2, 0, 3, filler(100)));
  add(table, chunk(3, 0, 3, filler(100)));
  add(table, chunk(1, 1, 3, filler(100)));  // entry 1 is now the newest

  add(table, chunk(4, 0, 3, filler(100)));  // the entry bound takes entry 2
  EXPECT_FALSE(table.has_entry(2));
  EXPECT_TRUE(table.has_entry(1));

  // 400 bytes wait, and 700 more make 1100. Entry 3 is the oldest but is the one being filled, so
  // it is spared; entry 1 goes with its 200 bytes, leaving 900.
  add(table, chunk(3, 1, 3, filler(700)));  // the byte bound takes entry 1, which is enough
  EXPECT_FALSE(table.has_entry(1));
  EXPECT_TRUE(table.has_entry(4));
  // 900 + 200 is over the bound again; dropping entry 4's 100 bytes brings the total to exactly
  // 1000.
  add(table, chunk(5, 0, 3, filler(200)));  // entry 4 goes before the fresher entry 3
  EXPECT_FALSE(table.has_entry(4));
  EXPECT_TRUE(table.has_entry(3));
  EXPECT_EQ(table.buffered_bytes(), 1000u);
}

TEST_F(ReassemblyBoundsTest, DiscardedChunksDoNotRefreshAnEntry) {
  ReassemblyTable table(limits(1000, 2));
  add(table, chunk(1, 0, 2, "a"));
  add(table, chunk(2, 0, 2, "b"));
  // Neither a repeated index nor one beyond the count may make entry 1 newer, so it is still the
  // oldest when frame 3 needs a place.
  add(table, chunk(1, 0, 2, "dup"));
  add(table, chunk(1, 9, 2, "range"));
  add(table, chunk(3, 0, 2, "c"));
  EXPECT_FALSE(table.has_entry(1));
  EXPECT_TRUE(table.has_entry(2));
}

TEST_F(ReassemblyBoundsTest, EntriesOpenedByOutOfRangeChunksCount) {
  ReassemblyTable table(limits(1000, 2));
  add(table, chunk(1, 0, 2, "kept until pushed out"));
  // Index 7 of 2 has no slot, so the payload is discarded, but the entry it opens still takes one
  // of the two places.
  add(table, chunk(2, 7, 2, "out of range"));
  add(table, chunk(3, 8, 2, "out of range"));
  EXPECT_EQ(table.entries(), 2u);
  EXPECT_FALSE(table.has_entry(1));
  EXPECT_EQ(table.buffered_bytes(), 0u);
}

TEST_F(ReassemblyBoundsTest, AFrameWhoseOwnChunksExceedTheBoundIsDropped) {
  ReassemblyTable table(limits(1000, 100));
  add(table, chunk(2, 0, 2, filler(100)));
  add(table, chunk(1, 0, 3, filler(600)));
  // 1300 bytes are too many, and 1200 remain once entry 2 is gone, so frame 1 itself is given up.
  EXPECT_FALSE(add(table, chunk(1, 1, 3, filler(600))));
  // The other entry went first; the frame alone still did not fit.
  EXPECT_EQ(table.entries(), 0u);
  EXPECT_EQ(table.buffered_bytes(), 0u);
}

TEST_F(ReassemblyBoundsTest, ChunkLargerThanTheWholeBoundIsDroppedWithoutEvicting) {
  ReassemblyTable table(limits(1000, 100));
  add(table, chunk(1, 0, 2, filler(10)));
  // With a count of 1 this chunk would complete its frame at once, so the size check has to come
  // before completion. It must also come before eviction, or entry 1 would be lost for nothing.
  EXPECT_FALSE(add(table, chunk(2, 0, 1, filler(1001))));
  EXPECT_FALSE(table.has_entry(2));
  EXPECT_TRUE(table.has_entry(1));
  EXPECT_EQ(table.buffered_bytes(), 10u);
}

TEST_F(ReassemblyBoundsTest, IdleEntryIsDroppedOnTheNextAdd) {
  ReassemblyTable table(limits(1000, 100));
  add(table, chunk(1, 0, 2, "stale"));
  advance(3s);
  add(table, chunk(2, 0, 2, "fresh"));

  advance(2s);  // entry 1 untouched for exactly 5 s: not yet older than the limit
  // Index 3 of 2 stores nothing; the call makes the table check for idle entries and opens the
  // third entry counted below.
  add(table, chunk(3, 3, 2, ""));
  EXPECT_TRUE(table.has_entry(1));

  advance(1ns);
  EXPECT_EQ(table.entries(), 3u);  // queries do not expire anything
  add(table, chunk(3, 4, 2, ""));
  EXPECT_FALSE(table.has_entry(1));
  EXPECT_TRUE(table.has_entry(2));
  EXPECT_EQ(table.buffered_bytes(), 5u);

  // The chunk that would have completed entry 1 arrives too late: it opens a new entry.
  EXPECT_FALSE(add(table, chunk(1, 1, 2, "late")));
  EXPECT_TRUE(table.has_entry(1));
}

TEST_F(ReassemblyBoundsTest, EachStoredChunkRestartsTheIdleTime) {
  ReassemblyTable table(limits(1000, 100));
  add(table, chunk(1, 0, 3, "a"));
  advance(4s);
  add(table, chunk(1, 1, 3, "b"));
  advance(4s);
  // The frame takes 8 s in all, longer than the idle limit, but no gap between its chunks exceeds
  // 4 s.
  const auto result = add(table, chunk(1, 2, 3, "c"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->frame, bytes("abc"));
}

TEST_F(ReassemblyBoundsTest, FramesThatArriveWholeAreUnaffectedAtTheBounds) {
  // The bound is exactly one largest frame and one entry.
  ReassemblyTable table(limits(kMaxFrame, 1));
  Bytes frame(kMaxFrame);
  // Each byte holds the number of its 900-byte chunk, so a chunk put in the wrong place changes
  // the frame.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i / 900);
  for (int round = 0; round < 2; ++round) {
    const auto datagrams = make_chunk_datagrams(frame, static_cast<std::uint16_t>(round));
    std::optional<ReassembledFrame> result;
    for (const auto& datagram : datagrams) {
      ASSERT_FALSE(result);
      result = add(table, *parse_chunk(datagram));
      advance(4s);
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->frame, frame);
    EXPECT_EQ(table.entries(), 0u);
  }
}

TEST_F(ReassemblyBoundsTest, DefaultsAreFourMebibytesAndTenTwentyFourEntries) {
  ReassemblyTable table;
  constexpr std::size_t kPayload = 60000;
  constexpr std::size_t kFitting = (4 * 1024 * 1024) / kPayload;  // 69
  for (std::uint16_t id = 0; id < kFitting; ++id) add(table, chunk(id, 0, 2, filler(kPayload)));
  EXPECT_EQ(table.entries(), kFitting);
  // 69 payloads take 4140000 bytes; a 70th makes 4200000, above 4194304, so entry 0 goes and the
  // count stays at 69.
  add(table, chunk(kFitting, 0, 2, filler(kPayload)));
  EXPECT_EQ(table.entries(), kFitting);
  EXPECT_FALSE(table.has_entry(0));

  ReassemblyTable counted;
  for (std::uint16_t id = 0; id < 1024; ++id) add(counted, chunk(id, 0, 2, ""));
  EXPECT_EQ(counted.entries(), 1024u);
  add(counted, chunk(1024, 0, 2, ""));
  EXPECT_EQ(counted.entries(), 1024u);
  EXPECT_FALSE(counted.has_entry(0));
  EXPECT_TRUE(counted.has_entry(1));

  advance(5s + 1ns);
  // The 1024 waiting entries are all 1 ns past the limit, so this add expires them and leaves only
  // its own.
  add(counted, chunk(5000, 0, 2, ""));
  EXPECT_EQ(counted.entries(), 1u);
}

TEST_F(ReassemblyBoundsTest, EntriesAreChargedTheirAnnouncedSlotsAndPayloads) {
  ReassemblyTable table;
  EXPECT_EQ(table.charged_bytes(), 0u);
  // A bare header announcing 255 chunks brings nothing, yet holds 255 slots.
  add(table, chunk(1, 0, 255, ""));
  const std::size_t bare = table.charged_bytes();
  EXPECT_EQ(table.buffered_bytes(), 0u);
  EXPECT_GT(bare, 255 * sizeof(std::optional<Bytes>));
  EXPECT_LT(bare, 9 * 1024u);

  // The same announcement with a payload costs the payload more, and a short one far less.
  add(table, chunk(2, 0, 255, filler(900)));
  const std::size_t two = table.charged_bytes();
  EXPECT_GE(two - bare, bare + 900);
  EXPECT_LT(two - bare, bare + 900 + 64);
  add(table, chunk(3, 0, 2, ""));
  EXPECT_LT(table.charged_bytes() - two, bare / 10);

  // Whatever leaves the table (completion, bounds, expiry) takes its charge with it.
  ASSERT_TRUE(add(table, chunk(3, 1, 2, "x")));
  // Frame 3 has completed, and entry 1 is the older of the two left. Entry 2 then goes by expiry,
  // after which the charge must be back at zero.
  EXPECT_TRUE(table.drop_oldest_entry());
  EXPECT_FALSE(table.has_entry(1));
  advance(6s);
  EXPECT_EQ(table.expire(now_), 1u);
  EXPECT_EQ(table.charged_bytes(), 0u);
  EXPECT_FALSE(table.drop_oldest_entry());
}

TEST_F(ReassemblyBoundsTest, ExpireDropsOnlyWhatIsStaleAndEveryDropIsCounted) {
  ReassemblyTable table(limits(1000, 2));
  add(table, chunk(1, 0, 2, "a"));
  advance(3s);
  add(table, chunk(2, 0, 2, "b"));
  advance(2s);
  EXPECT_EQ(table.expire(now_), 0u) << "untouched for exactly 5 s: kept";
  advance(1ns);
  EXPECT_EQ(table.expire(now_), 1u);
  EXPECT_TRUE(table.has_entry(2));
  EXPECT_EQ(table.drops().idle, 1u);

  add(table, chunk(3, 0, 2, "c"));
  add(table, chunk(4, 0, 2, "d"));           // the entry bound pushes out entry 2
  // Dropping entry 3 still leaves 1 + 1000 = 1001 bytes, so entry 4 must go as well; with entry 2
  // that makes three drops by the bounds.
  add(table, chunk(5, 0, 2, filler(1000)));  // the byte bound pushes out 3 and 4
  EXPECT_EQ(table.drops().bounds, 3u);
  EXPECT_EQ(table.drops().idle, 1u);
}

}  // namespace
}  // namespace torvane::protocol
