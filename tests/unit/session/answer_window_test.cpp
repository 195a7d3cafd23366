#include "session/answer_window.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "../common/case_name.hpp"

namespace torvane::session {
namespace {

using namespace std::chrono_literals;

// One look: when (after the window opened), the flag as read then, and whether to look again.
struct Look {
  std::chrono::microseconds at;
  bool answering;
  bool keep_looking;
};

struct AnswerWindowCase {
  const char* name;
  std::vector<Look> looks;
};

void PrintTo(const AnswerWindowCase& c, std::ostream* out) { *out << c.name; }

class AnswerWindowLooks : public ::testing::TestWithParam<AnswerWindowCase> {};

TEST_P(AnswerWindowLooks, KeepsLookingWhileAnsweringAndForTheGraceBoundedByTheLongest) {
  const AnswerWindow::Clock::time_point opened{1h};
  AnswerWindow window(opened, 200us, 50us);
  for (const Look& look : GetParam().looks) {
    EXPECT_EQ(window.keep_looking(opened + look.at, look.answering), look.keep_looking)
        << "at " << look.at.count() << " us";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnswerWindowLooks,
    ::testing::Values(
        AnswerWindowCase{"AnsweringUpToTheLongest",
                         {{10us, true, true}, {199us, true, true}, {200us, true, false}}},
        // The grace is counted from the first look that found the flag down.
        AnswerWindowCase{
            "GraceAfterTheAnswer",
            {{10us, true, true}, {20us, false, true}, {69us, false, true}, {70us, false, false}}},
        AnswerWindowCase{"NeverAnswering", {{5us, false, true}, {55us, false, false}}},
        // A call queued meanwhile raises the flag again: the grace starts afresh after it.
        AnswerWindowCase{"AnsweringAgainWithinTheGrace",
                         {{20us, false, true},
                          {60us, true, true},
                          {100us, false, true},
                          {149us, false, true},
                          {150us, false, false}}},
        AnswerWindowCase{"TheLongestEndsTheGraceToo",
                         {{180us, false, true}, {200us, false, false}}}),
    testing_support::CaseName{});

TEST(AwaitedAnswer, SaysSinceWhenUntilAnswered) {
  AwaitedAnswer awaited;
  EXPECT_EQ(awaited.since(), std::nullopt);
  const AwaitedAnswer::Clock::time_point at{5s};
  awaited.told(at);
  EXPECT_EQ(awaited.since(), at);
  awaited.answered();
  EXPECT_EQ(awaited.since(), std::nullopt);
}

}  // namespace
}  // namespace torvane::session
