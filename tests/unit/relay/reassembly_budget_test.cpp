#include "relay/reassembly_budget.hpp"

#include <gtest/gtest.h>

namespace torvane::relay {
namespace {

TEST(ReassemblyBudget, TracksTheSumAndTheLargestHolder) {
  ReassemblyBudget budget(1000);
  EXPECT_EQ(budget.largest(), std::nullopt);
  EXPECT_EQ(budget.fair_share(), 1000u) << "nobody holds anything: the whole budget";

  budget.set(1, 300);
  budget.set(2, 500);
  budget.set(3, 200);
  EXPECT_EQ(budget.total(), 1000u);
  EXPECT_FALSE(budget.over()) << "exactly at the limit is within it";
  EXPECT_EQ(budget.largest(), 2u);
  EXPECT_EQ(budget.fair_share(), 333u);

  budget.set(3, 201);
  EXPECT_TRUE(budget.over());
  budget.set(2, 100);  // a charge goes down
  EXPECT_EQ(budget.total(), 601u);
  EXPECT_EQ(budget.largest(), 1u);
  EXPECT_EQ(budget.charge_of(2), 100u);
}

TEST(ReassemblyBudget, ZeroForgetsAndEqualsTakeTheHighestId) {
  ReassemblyBudget budget(100);
  budget.set(7, 40);
  budget.set(9, 40);
  EXPECT_EQ(budget.largest(), 9u);
  budget.forget(9);
  EXPECT_EQ(budget.largest(), 7u);
  EXPECT_EQ(budget.fair_share(), 100u) << "only session 7 holds anything now";
  budget.set(7, 0);
  budget.forget(42);  // never charged
  EXPECT_EQ(budget.total(), 0u);
  EXPECT_EQ(budget.largest(), std::nullopt);
  EXPECT_EQ(budget.charge_of(7), 0u);
}

// Whenever the sum is over the limit, the largest holder is over its fair share: taking from it
// never takes from a session within its share.
TEST(ReassemblyBudget, TheLargestHolderIsOverItsShareWheneverTheBudgetIs) {
  ReassemblyBudget budget(1000);
  const std::size_t charges[][4] = {
      {251, 250, 250, 250}, {997, 1, 1, 2}, {400, 400, 100, 101}, {1001, 0, 0, 0}};
  for (const auto& row : charges) {
    for (SessionId id = 0; id < 4; ++id) budget.set(id, row[id]);
    ASSERT_TRUE(budget.over());
    const auto largest = budget.largest();
    ASSERT_TRUE(largest);
    EXPECT_GT(budget.charge_of(*largest), budget.fair_share());
  }
}

}  // namespace
}  // namespace torvane::relay
