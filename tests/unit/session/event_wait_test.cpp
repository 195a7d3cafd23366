#include "session/event_wait.hpp"

#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "../common/case_name.hpp"
#include "fake_transport.hpp"
#include "session/periodic_ticks.hpp"

namespace torvane::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ready = std::array<bool, kSessionEventCount>;

struct FirstReadyCase {
  const char* name;
  std::size_t start;
  Ready ready;
  std::optional<SessionEvent> expected;
};

void PrintTo(const FirstReadyCase& c, std::ostream* out) { *out << c.name; }

class FirstReady : public ::testing::TestWithParam<FirstReadyCase> {};

TEST_P(FirstReady, LooksCyclicallyFromTheStart) {
  EXPECT_EQ(first_ready(GetParam().start, GetParam().ready), GetParam().expected);
}

constexpr auto Outbound = SessionEvent::Outbound;
constexpr auto Timer = SessionEvent::Timer;
constexpr auto Received = SessionEvent::Received;

INSTANTIATE_TEST_SUITE_P(
    Table, FirstReady,
    ::testing::Values(
        FirstReadyCase{"AllReadyStartAtOutbound", 0, {true, true, true}, Outbound},
        FirstReadyCase{"AllReadyStartAtTimer", 1, {true, true, true}, Timer},
        FirstReadyCase{"AllReadyStartAtReceived", 2, {true, true, true}, Received},
        // Looks at 1, 2, then 0.
        FirstReadyCase{"OnlyOutboundStartAtTimer", 1, {true, false, false}, Outbound},
        // Looks at 2, then 0.
        FirstReadyCase{"OutboundAndTimerStartAtReceived", 2, {true, true, false}, Outbound},
        FirstReadyCase{"OnlyTimerStartAtReceived", 2, {false, true, false}, Timer},
        FirstReadyCase{"OnlyReceivedStartAtOutbound", 0, {false, false, true}, Received},
        FirstReadyCase{"NoneReady", 1, {false, false, false}, std::nullopt}),
    testing_support::CaseName{});

TEST(PeriodicTicks, FirstTickIsDueAtCreationAndNoneIsSkipped) {
  const auto start = Clock::now();
  PeriodicTicks ticks(10ms, start);
  EXPECT_TRUE(ticks.due(start));
  ticks.take();
  EXPECT_FALSE(ticks.due(start + 9ms));
  EXPECT_TRUE(ticks.due(start + 10ms));
  // Three periods late: the three missed ticks come one after another, measured from the
  // schedule, not from the moment they are taken.
  const auto late = start + 35ms;
  int delivered = 0;
  while (ticks.due(late)) {
    ticks.take();
    ++delivered;
  }
  EXPECT_EQ(delivered, 3);
  EXPECT_EQ(ticks.next_due(), start + 40ms);
}

// Runs `body` with a fake connection, an OutboundQueue whose notifier raises the wake signal (as
// the session task installs it), on a fresh event loop, to its end.
// How many raises reached the loop for `calls` raises from another thread, with or without the
// sleep mark up.
std::size_t posted_raises(bool marked, int calls) {
  asio::io_context io;
  WakeSignal wake(io.get_executor());
  std::optional<WakeSignal::SleepMark> mark;
  if (marked) mark.emplace(wake);
  std::thread raiser([&, raise = wake.remote_when_sleeping()] {
    for (int i = 0; i < calls; ++i) raise();
  });
  raiser.join();
  return io.poll();
}

TEST(WakeSignal, RaisesWhenSleepingPostOnlyUnderTheMarkAndOncePerMark) {
  EXPECT_EQ(posted_raises(false, 5), 0u);
  EXPECT_EQ(posted_raises(true, 1), 1u);
  EXPECT_EQ(posted_raises(true, 5), 1u);
}

class EventWaitTest : public ::testing::Test {
 protected:
  template <class Body>
  void run(Body body) {
    asio::io_context io;
    auto network = fake::FakeNetwork::create();
    link = network->accept_next_connect();
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto endpoint = network->factory()->create_endpoint(io.get_executor(), {});
          auto connection = co_await endpoint.value()->connect("https://relay.test/");
          WakeSignal wake(io.get_executor());
          outbound.receiver.set_notifier(wake.remote_when_sleeping());
          connection.value()->set_change_bell(wake.local_when_sleeping());
          co_await body(*connection.value(), wake);
          outbound.receiver.set_notifier({});
          finished = true;
        },
        [](std::exception_ptr failure) {
          if (failure) std::rethrow_exception(failure);
        });
    io.run();
    EXPECT_TRUE(finished);
  }

  SessionSources sources(transport::Connection& connection, WakeSignal& wake,
                         Clock::time_point timers_due = Clock::now() + 1h) {
    return SessionSources{outbound.receiver, connection, wake, timers_due};
  }

  DatagramRing outbound = make_datagram_ring();
  std::shared_ptr<fake::FakeLink> link;
};

TEST_F(EventWaitTest, EachReadyEventIsTakenAboutEquallyOften) {
  std::array<int, kSessionEventCount> taken{};
  run([&](transport::Connection& connection, WakeSignal& wake) -> asio::awaitable<void> {
    // A datagram queued with room for it, a timer long due, a datagram received: only the start
    // decides, since the wait consumes nothing.
    outbound.sender.push({1});
    link->deliver({1});
    EventWait events(12345);
    for (int i = 0; i < 3000; ++i) {
      const auto event = co_await events.next(sources(connection, wake, Clock::now() - 1h));
      ++taken[static_cast<std::size_t>(event.value())];
    }
  });
  for (const int count : taken) {
    EXPECT_GT(count, 850);
    EXPECT_LT(count, 1150);
  }
}

TEST_F(EventWaitTest, SleepsUntilTheTimerFallsDue) {
  std::optional<SessionEvent> event;
  Clock::duration waited{};
  run([&](transport::Connection& connection, WakeSignal& wake) -> asio::awaitable<void> {
    const auto now = Clock::now();
    EventWait events;
    event = co_await events.next(sources(connection, wake, now + 20ms));
    waited = Clock::now() - now;
  });
  EXPECT_EQ(event, Timer);
  EXPECT_GE(waited, 20ms);
}

TEST_F(EventWaitTest, ADatagramEndsTheWaitLongBeforeTheTimer) {
  std::optional<SessionEvent> event;
  transport::Datagram received;
  run([&](transport::Connection& connection, WakeSignal& wake) -> asio::awaitable<void> {
    // Delivered from another thread, whenever it gets there: before or during the wait.
    std::thread relay([this] { link->deliver({1, 42}); });
    EventWait events;
    do {
      event = co_await events.next(sources(connection, wake));
    } while (!event);  // a wait may end before the delivery has landed
    relay.join();
    received = connection.take_received().value();
  });
  EXPECT_EQ(event, Received);
  EXPECT_EQ(received, (transport::Datagram{1, 42}));
}

// Each turn of the event loop between the hand-over and the wait's return delays what arrived,
// however many sources the wait sleeps on.
TEST_F(EventWaitTest, ADatagramHandedOverEndsTheSleepInOneTurnOfTheEventLoop) {
  std::optional<SessionEvent> event;
  int turns_before_resuming = -1;
  // Out here: the last turn posted runs after the waiting frame is gone.
  int turns = 0;
  bool resumed = false;
  std::function<void()> turn;
  run([&](transport::Connection& connection, WakeSignal& wake) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    turn = [&, executor] {
      if (resumed || turns >= 10) return;
      ++turns;
      asio::post(executor, turn);
    };
    // Runs once the wait sleeps: the hand-over posts its notice, then the turns are counted.
    asio::post(executor, [&, executor] {
      link->deliver({1, 42});
      asio::post(executor, turn);
    });
    EventWait events;
    event = co_await events.next(sources(connection, wake));
    resumed = true;
    turns_before_resuming = turns;
  });
  EXPECT_EQ(event, Received);
  EXPECT_LE(turns_before_resuming, 1);
}

TEST_F(EventWaitTest, AFrameQueuedIntoTheEmptyQueueWakesTheWait) {
  std::optional<SessionEvent> event;
  run([&](transport::Connection& connection, WakeSignal& wake) -> asio::awaitable<void> {
    EventWait events;
    EXPECT_FALSE(outbound_ready(outbound.receiver, connection));
    std::thread javascript([this] { outbound.sender.push({1, 7}); });
    for (int i = 0; i < 3 && !event; ++i) event = co_await events.next(sources(connection, wake));
    javascript.join();
  });
  EXPECT_EQ(event, Outbound);
}

TEST_F(EventWaitTest, AFrameQueuedBeforeTheWaitIsSeenWithoutAWake) {
  std::optional<SessionEvent> event;
  run([&](transport::Connection& connection, WakeSignal& wake) -> asio::awaitable<void> {
    // Queued while the loop is busy: the edge finds no sleep mark and posts nothing.
    std::thread javascript([this] { outbound.sender.push({1, 7}); });
    javascript.join();
    EventWait events;
    event = co_await events.next(sources(connection, wake));
  });
  EXPECT_EQ(event, Outbound);
}

// A frame queued at any moment of the loop's take-and-wait cycle, the moment the sleep mark goes
// up included, is seen without the timer's help: a lost wake would show as a Timer event.
TEST_F(EventWaitTest, NoWakeIsLostWhateverMomentTheFrameIsQueued) {
  constexpr int kRounds = 2000;
  int seen = 0;
  int timer_events = 0;
  run([&](transport::Connection& connection, WakeSignal& wake) -> asio::awaitable<void> {
    std::atomic<int> taken{0};
    std::thread javascript([&] {
      for (int round = 0; round < kRounds; ++round) {
        // One frame at a time, into the empty queue, at a moment of the loop's choosing.
        const auto deadline = Clock::now() + 10s;
        while (taken.load() < round && Clock::now() < deadline) std::this_thread::yield();
        for (int spin = 0; spin < (round * 7919) % 200; ++spin) std::this_thread::yield();
        outbound.sender.push({1, static_cast<std::uint8_t>(round)});
      }
    });
    EventWait events;
    std::vector<Bytes> batch;
    while (seen < kRounds && timer_events == 0) {
      const auto event = co_await events.next(sources(connection, wake, Clock::now() + 5s));
      if (event == Timer) ++timer_events;
      if (event != Outbound) continue;
      batch.clear();
      outbound.receiver.take_batch(kRounds, batch);
      seen += static_cast<int>(batch.size());
      taken.store(seen);
    }
    javascript.join();
  });
  EXPECT_EQ(timer_events, 0);
  EXPECT_EQ(seen, kRounds);
}

// A frame queued while the loop waits, with no wake-up posted for it (the notifier only counts):
// while the receiver's answer is awaited, the wait looks again at its next turn and takes the
// frame long before the timer. With no answer awaited, or one awaited since longer than the
// window lasts, it sleeps until the timer ends the wait.
TEST_F(EventWaitTest, WhileAnAnswerIsAwaitedAFrameIsTakenWithoutAWake) {
  struct Case {
    const char* name;
    std::optional<Clock::duration> told_ago;
    bool taken_before_the_timer;
  };
  // "awaited" is told an hour ahead, so that its window stays open however slowly the posted
  // push comes (under a sanitizer on a loaded machine it can take longer than the window).
  for (const Case& c : {Case{"awaited", -1h, true}, Case{"not awaited", std::nullopt, false},
                        Case{"awaited since long ago", 1s, false}}) {
    SCOPED_TRACE(c.name);
    std::optional<SessionEvent> event;
    bool timer_was_due = false;
    std::size_t notices = 0;
    run([&](transport::Connection& connection, WakeSignal& wake) -> asio::awaitable<void> {
      outbound.receiver.set_notifier([&] { ++notices; });
      AwaitedAnswer awaited;
      if (c.told_ago) awaited.told(Clock::now() - *c.told_ago);
      // Runs once the wait has looked and found nothing.
      asio::post(co_await asio::this_coro::executor, [this] { outbound.sender.push({1, 7}); });
      const auto timers_due = Clock::now() + (c.taken_before_the_timer ? 10s : 50ms);
      SessionSources waiting = sources(connection, wake, timers_due);
      waiting.awaited_answer = &awaited;
      EventWait events;
      event = co_await events.next(waiting);
      timer_was_due = Clock::now() >= timers_due;
      std::vector<Bytes> taken;
      outbound.receiver.take_batch(1, taken);
      EXPECT_EQ(taken.size(), 1u);
    });
    EXPECT_EQ(notices, 1u);
    if (c.taken_before_the_timer) {
      EXPECT_EQ(event, Outbound);
    }
    EXPECT_EQ(timer_was_due, !c.taken_before_the_timer);
  }
}

TEST_F(EventWaitTest, ABusyQueueWithoutRoomWaitsUntilTheConnectionHasRoom) {
  std::optional<SessionEvent> event;
  std::size_t notices_while_busy = 0;
  run([&](transport::Connection& connection, WakeSignal& wake) -> asio::awaitable<void> {
    link->limit_room(0);
    outbound.sender.push({1, 1});
    EventWait events;
    EXPECT_FALSE(outbound_ready(outbound.receiver, connection));
    // Pushes into the queue that is not empty wake nobody; room does.
    outbound.receiver.set_notifier([&] { ++notices_while_busy; });
    std::thread javascript([this] {
      for (std::uint8_t i = 2; i < 10; ++i) outbound.sender.push({1, i});
    });
    javascript.join();
    outbound.receiver.set_notifier(wake.remote_when_sleeping());
    std::thread network([this] { link->grant_room(1); });
    for (int i = 0; i < 3 && !event; ++i) event = co_await events.next(sources(connection, wake));
    network.join();
  });
  EXPECT_EQ(notices_while_busy, 0u);
  EXPECT_EQ(event, Outbound);
}

TEST_F(EventWaitTest, ARaiseAloneEndsTheWaitWithNoEvent) {
  std::optional<SessionEvent> event = Timer;
  Clock::duration waited{};
  run([&](transport::Connection& connection, WakeSignal& wake) -> asio::awaitable<void> {
    const auto started = Clock::now();
    std::thread javascript([raise = wake.remote()] { raise(); });
    EventWait events;
    event = co_await events.next(sources(connection, wake));
    waited = Clock::now() - started;
    javascript.join();
  });
  EXPECT_EQ(event, std::nullopt);
  EXPECT_LT(waited, 1h);
}

TEST_F(EventWaitTest, TheLastSenderGoingWakesTheWait) {
  std::optional<SessionEvent> event;
  run([&](transport::Connection& connection, WakeSignal& wake) -> asio::awaitable<void> {
    std::thread javascript([this] { outbound.sender.reset(); });
    EventWait events;
    for (int i = 0; i < 3 && !event; ++i) event = co_await events.next(sources(connection, wake));
    javascript.join();
  });
  EXPECT_EQ(event, Outbound);
}

TEST_F(EventWaitTest, AbandonedWaitsLoseNoDatagramAndNoRaise) {
  std::vector<transport::Datagram> received;
  int timers = 0;
  run([&](transport::Connection& connection, WakeSignal& wake) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    EventWait events;
    // Deliveries land while waits are being abandoned for the timer.
    asio::steady_timer relay_timer(executor);
    auto timers_due = Clock::now();
    for (std::uint8_t i = 0; i < 20; ++i) {
      relay_timer.expires_after(300us);
      co_await relay_timer.async_wait(asio::use_awaitable);
      link->deliver({1, i});
      for (int ticks = 0; ticks < 3;) {
        const auto event = co_await events.next(sources(connection, wake, timers_due));
        if (event == Timer) {
          ++ticks;
          ++timers;
          timers_due = Clock::now() + 200us;
        } else if (event == Received) {
          received.push_back(connection.take_received().value());
        }
      }
    }
    while (connection.has_received()) received.push_back(connection.take_received().value());
    // A raise while nobody waits is kept for the next wait.
    wake.raise();
    const auto after_raise = co_await events.next(sources(connection, wake));
    EXPECT_EQ(after_raise, std::nullopt);
  });
  EXPECT_EQ(timers, 60);
  ASSERT_EQ(received.size(), 20u);
  for (std::uint8_t i = 0; i < 20; ++i) EXPECT_EQ(received[i], (transport::Datagram{1, i}));
}

}  // namespace
}  // namespace torvane::session
