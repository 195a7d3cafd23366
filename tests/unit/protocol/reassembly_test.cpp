#include "protocol/reassembly.hpp"

#include <gtest/gtest.h>

#include "../common/case_name.hpp"
#include "protocol/chunking.hpp"
#include "reassembly_fixture.hpp"

namespace torvane::protocol {
namespace {

using testing_support::ReassemblyTest;

struct OrderCase {
  const char* name;
  std::vector<std::uint8_t> chunk_indexes;
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class ArrivalOrder : public ReassemblyTest, public testing::WithParamInterface<OrderCase> {};

TEST_P(ArrivalOrder, DeliversTheSameFrameWhenTheLastMissingChunkArrives) {
  Bytes frame(2 * kChunkPayload + 123);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i % 253);
  const auto datagrams = make_chunk_datagrams(frame, 77);
  ReassemblyTable table;

  const auto& order = GetParam().chunk_indexes;
  for (std::size_t n = 0; n < order.size(); ++n) {
    const auto view = parse_chunk(datagrams[order[n]]);
    ASSERT_TRUE(view);
    const auto result = add(table, *view);
    if (n + 1 < order.size()) {
      ASSERT_FALSE(result) << "completed early at arrival " << n;
      EXPECT_TRUE(table.has_entry(77));
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->frame, frame);
      EXPECT_EQ(result->chunk_count, 3);
    }
  }
  EXPECT_EQ(table.entries(), 0u);
  EXPECT_EQ(table.buffered_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Reassembly, ArrivalOrder,
                         testing::Values(OrderCase{"InOrder", {0, 1, 2}},
                                         OrderCase{"Reversed", {2, 1, 0}},
                                         OrderCase{"FirstChunkLast", {1, 2, 0}}),
                         torvane::testing_support::CaseName{});

TEST_F(ReassemblyTest, InterleavedFramesCompleteSeparately) {
  ReassemblyTable table;
  EXPECT_FALSE(add(table, chunk(1, 0, 2, "a0")));
  EXPECT_FALSE(add(table, chunk(2, 1, 3, "b1")));
  EXPECT_FALSE(add(table, chunk(2, 0, 3, "b0")));
  EXPECT_EQ(table.entries(), 2u);
  EXPECT_EQ(table.buffered_bytes(), 6u);

  const auto first = add(table, chunk(1, 1, 2, "a1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame, bytes("a0a1"));
  EXPECT_TRUE(table.has_entry(2));

  const auto second = add(table, chunk(2, 2, 3, "b2"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->frame, bytes("b0b1b2"));
  EXPECT_EQ(table.entries(), 0u);
}

// A chunk lost in transit leaves a partial frame. Once the sender's 16-bit counter has come round
// to the same id again, the new frame must not be completed with the old frame's chunk.
TEST_F(ReassemblyTest, FrameIdReusedAfterTheCounterWrapsDoesNotMeetTheStaleEntry) {
  ReassemblyTable table;
  EXPECT_FALSE(add(table, chunk(7, 1, 2, "old-tail")));  // its first chunk never arrives
  // Frames complete under ids that walk the counter once round (steps below half a cycle).
  for (const std::uint16_t id : {20007, 40007, 60007, 14471}) {
    ASSERT_TRUE(add(table, chunk(id, 0, 1, "x")));
  }
  EXPECT_FALSE(add(table, chunk(7, 0, 2, "new-head")));
  const auto result = add(table, chunk(7, 1, 2, "new-tail"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->frame, bytes("new-headnew-tail"));
  EXPECT_EQ(table.entries(), 0u);
}

TEST_F(ReassemblyTest, ChunksOfAnOlderIdStillCompleteWithinTheSameTurnOfTheCounter) {
  ReassemblyTable table;
  EXPECT_FALSE(add(table, chunk(65534, 1, 2, "b")));
  ASSERT_TRUE(add(table, chunk(65535, 0, 1, "x")));
  ASSERT_TRUE(add(table, chunk(3, 0, 1, "y")));  // the counter wrapped just now
  const auto result = add(table, chunk(65534, 0, 2, "a"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->frame, bytes("ab"));
}

TEST_F(ReassemblyTest, DuplicateIsDiscardedAndDoesNotCountTowardsCompletion) {
  ReassemblyTable table;
  EXPECT_FALSE(add(table, chunk(5, 0, 3, "first")));
  EXPECT_FALSE(add(table, chunk(5, 0, 3, "again")));
  EXPECT_FALSE(add(table, chunk(5, 1, 3, "-")));
  EXPECT_EQ(table.buffered_bytes(), 6u);  // the copy was not stored
  // Had the duplicate counted, the frame would complete here with a slot still empty.
  EXPECT_FALSE(add(table, chunk(5, 1, 3, "-")));

  const auto result = add(table, chunk(5, 2, 3, "!"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->frame, bytes("first-!"));
}

TEST_F(ReassemblyTest, OutOfRangeIndexOpensAnEntryWithItsCountAndIsDiscarded) {
  ReassemblyTable table;
  EXPECT_FALSE(add(table, chunk(9, 2, 2, "lost")));
  EXPECT_TRUE(table.has_entry(9));
  EXPECT_EQ(table.buffered_bytes(), 0u);

  EXPECT_FALSE(add(table, chunk(9, 0, 2, "x")));
  // The slots were fixed by the opening chunk: a later larger count does not widen them.
  EXPECT_FALSE(add(table, chunk(9, 2, 3, "no")));
  const auto result = add(table, chunk(9, 1, 3, "y"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->frame, bytes("xy"));
  EXPECT_EQ(result->chunk_count, 3);  // the completing chunk's own count field
}

TEST_F(ReassemblyTest, SingleChunkFrameCompletesAtOnce) {
  ReassemblyTable table;
  const auto result = add(table, chunk(4, 0, 1, "whole"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->frame, bytes("whole"));
  EXPECT_EQ(result->chunk_count, 1);
  EXPECT_EQ(table.entries(), 0u);
}

TEST_F(ReassemblyTest, EmptyPayloadFillsItsSlot) {
  ReassemblyTable table;
  EXPECT_FALSE(add(table, chunk(3, 1, 3, "")));
  EXPECT_FALSE(add(table, chunk(3, 1, 3, "late")));  // the slot is filled, even though empty
  EXPECT_FALSE(add(table, chunk(3, 0, 3, "ab")));
  const auto result = add(table, chunk(3, 2, 3, "c"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->frame, bytes("abc"));
}

TEST_F(ReassemblyTest, ZeroCountOpensAnEntryThatNothingCompletes) {
  ReassemblyTable table;
  EXPECT_FALSE(add(table, chunk(6, 0, 0, "z")));
  EXPECT_FALSE(add(table, chunk(6, 0, 1, "z")));
  EXPECT_TRUE(table.has_entry(6));
  EXPECT_EQ(table.buffered_bytes(), 0u);
}

TEST_F(ReassemblyTest, FrameIdIsFreeAgainAfterCompletion) {
  ReassemblyTable table;
  EXPECT_FALSE(add(table, chunk(0xFFFF, 0, 2, "old0")));
  ASSERT_TRUE(add(table, chunk(0xFFFF, 1, 2, "old1")));

  // A fresh entry with its own count: index 1 of a 3-chunk frame neither completes nor is refused.
  EXPECT_FALSE(add(table, chunk(0xFFFF, 1, 3, "n1")));
  EXPECT_TRUE(table.has_entry(0xFFFF));
  EXPECT_FALSE(add(table, chunk(0xFFFF, 0, 3, "n0")));
  const auto result = add(table, chunk(0xFFFF, 2, 3, "n2"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->frame, bytes("n0n1n2"));
}

}  // namespace
}  // namespace torvane::protocol
