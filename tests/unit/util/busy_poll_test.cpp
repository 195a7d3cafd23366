#include "util/busy_poll.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace torvane {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(PollWindow, GrowsToTwiceAGapPollingWouldHaveCaughtAndClosesAfterALongerOne) {
  struct Step {
    microseconds gap;
    microseconds window_after;
  };
  PollWindow window(microseconds(300));
  EXPECT_EQ(window.current(), microseconds(0)) << "a loop does not poll before work came back soon";
  const Step steps[] = {
      {microseconds(100), microseconds(200)},  // caught within the bound: twice the gap
      {microseconds(60), microseconds(120)},   // a shorter gap narrows it again
      {microseconds(200), microseconds(300)},  // never past the bound
      {microseconds(300), microseconds(300)},  // a gap of the bound itself still counts
      {microseconds(301), microseconds(0)},    // sparser traffic: polling would not pay
      {microseconds(0), microseconds(0)},      // work at once needs no window
      {microseconds(150), microseconds(300)},
  };
  for (const Step& step : steps) {
    window.slept(step.gap);
    EXPECT_EQ(window.current(), step.window_after)
        << "after a gap of " << step.gap.count() << " µs";
  }
}

TEST(PollWindow, ABoundOfZeroNeverPolls) {
  PollWindow window(microseconds(0));
  for (const microseconds gap : {microseconds(0), microseconds(1), microseconds(5000)}) {
    window.slept(gap);
    EXPECT_EQ(window.current(), microseconds(0));
  }
}

// The loop must do what io.run() does, whatever its bound: every bound below is run through
// each case.
const microseconds kBounds[] = {microseconds(0), microseconds(300), microseconds(1'000'000)};

TEST(BusyPolling, RunsEveryHandlerAndTimerThenReturnsWhenOutOfWork) {
  for (const microseconds bound : kBounds) {
    asio::io_context io(1);
    int handlers = 0;
    bool timer_fired = false;
    asio::steady_timer timer(io, milliseconds(20));
    timer.async_wait([&](const std::error_code& error) { timer_fired = !error; });
    // A chain that posts the next link from inside a handler, as a coroutine resuming does.
    std::function<void()> link = [&] {
      if (++handlers < 100) asio::post(io, link);
    };
    asio::post(io, link);
    run_busy_polling(io, bound);
    EXPECT_EQ(handlers, 100) << bound.count();
    EXPECT_TRUE(timer_fired) << "a pending timer is work: the loop must wait for it";
    EXPECT_TRUE(io.stopped());
  }
}

TEST(BusyPolling, RunsWhatAnotherThreadPostsAndEndsWhenStopped) {
  for (const microseconds bound : kBounds) {
    asio::io_context io(1);
    // Keeps the loop from running out of work: it can only end by stop().
    auto guard = asio::make_work_guard(io);
    std::atomic<int> ran{0};
    std::thread poster([&] {
      // Some posts come while the loop polls after work, some after it has gone to sleep.
      for (int i = 0; i < 20; ++i) {
        asio::post(io, [&] { ran.fetch_add(1); });
        std::this_thread::sleep_for(microseconds(i % 2 ? 50 : 2000));
      }
      asio::post(io, [&] { io.stop(); });
    });
    run_busy_polling(io, bound);
    poster.join();
    EXPECT_EQ(ran.load(), 20) << bound.count();
  }
}

TEST(BusyPolling, WhatAHandlerThrowsComesOut) {
  for (const microseconds bound : kBounds) {
    asio::io_context io(1);
    asio::post(io, [] {});
    asio::post(io, [] { throw std::runtime_error("handler failed"); });
    EXPECT_THROW(run_busy_polling(io, bound), std::runtime_error) << bound.count();
  }
}

TEST(BusyPolling, BoundFromTheEnvironment) {
  constexpr const char* kName = "TORVANE_TEST_BUSY_POLL_US";
  const microseconds fallback(300);
  unsetenv(kName);
  EXPECT_EQ(busy_poll_from_environment(kName, fallback), fallback) << "unset";
  struct Case {
    const char* text;
    microseconds expected;
  };
  const Case cases[] = {
      {"0", microseconds(0)},
      {"250", microseconds(250)},
      {"1000000", microseconds(1'000'000)},
      {"", fallback},
      {"1000001", fallback},
      {"-5", fallback},
      {"12x", fallback},
      {" 12", fallback},
      {"abc", fallback},
      {"99999999999999999999", fallback},
  };
  for (const Case& c : cases) {
    setenv(kName, c.text, 1);
    EXPECT_EQ(busy_poll_from_environment(kName, fallback), c.expected) << '"' << c.text << '"';
  }
  unsetenv(kName);
}

}  // namespace
}  // namespace torvane
