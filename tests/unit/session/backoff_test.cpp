/*
 * Checks the rule for the next reconnect delay by itself, then a ReconnectBackoff that applies it
 * while a coroutine waits on a real timer.
 */
#include "session/backoff.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <vector>

namespace torvane::session {
namespace {

using namespace std::chrono_literals;

TEST(NextReconnectDelay, DoublesBelowTheCeilingThenStaysAtThirty) {
  // Doubling 16 would give 32, which is over the ceiling, so 30 follows and then repeats.
  const std::vector<std::uint64_t> expected{4, 8, 16, 30, 30, 30};
  std::uint64_t delay = kFirstReconnectDelay;
  for (const std::uint64_t next : expected) {
    delay = next_reconnect_delay(delay);
    EXPECT_EQ(delay, next);
  }
  EXPECT_EQ(next_reconnect_delay(14), 28u);
  EXPECT_EQ(next_reconnect_delay(15), 30u);  // 30 is not below the ceiling
  EXPECT_EQ(next_reconnect_delay(1), 2u);
}

TEST(ReconnectBackoff, EachWaitLastsTheDelayThenLengthensIt) {
  asio::io_context io;
  // The argument shortens the unit of delay to a millisecond: the six waits of 2, 4, 8, 16, 30 and
  // 30 take about 90 ms in all.
  ReconnectBackoff backoff(1ms);
  std::vector<std::uint64_t> delays;
  std::vector<std::chrono::steady_clock::duration> waited;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 6; ++i) {
          // Read before waiting, because the wait itself moves the delay on to the next value.
          delays.push_back(backoff.delay_seconds());
          const auto before = std::chrono::steady_clock::now();
          co_await backoff.wait();
          waited.push_back(std::chrono::steady_clock::now() - before);
        }
        backoff.reset();
        delays.push_back(backoff.delay_seconds());
      },
      asio::detached);
  // Returns once the coroutine has finished, so the locals it captured by reference outlive it and
  // hold their final values below.
  io.run();

  EXPECT_EQ(delays, (std::vector<std::uint64_t>{2, 4, 8, 16, 30, 30, 2}));
  ASSERT_EQ(waited.size(), 6u);
  for (std::size_t i = 0; i < waited.size(); ++i) {
    // Only a lower bound is checked, since a timer may fire late on a busy machine.
    EXPECT_GE(waited[i], std::chrono::milliseconds(delays[i])) << "wait " << i;
  }
}

}  // namespace
}  // namespace torvane::session
