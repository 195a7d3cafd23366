#include "session/event_wait.hpp"

#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

#include "../common/case_name.hpp"
#include "fake_transport.hpp"
#include "session/periodic_ticks.hpp"

namespace torvane::session {
namespace {

using namespace std::chrono_literals;
using Clock = PeriodicTicks::Clock;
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

constexpr auto TxPoll = SessionEvent::TxPoll;
constexpr auto Heartbeat = SessionEvent::Heartbeat;
constexpr auto Received = SessionEvent::Received;

INSTANTIATE_TEST_SUITE_P(
    Table, FirstReady,
    ::testing::Values(
        FirstReadyCase{"AllReadyStartAtTxPoll", 0, {true, true, true}, TxPoll},
        FirstReadyCase{"AllReadyStartAtHeartbeat", 1, {true, true, true}, Heartbeat},
        FirstReadyCase{"AllReadyStartAtReceived", 2, {true, true, true}, Received},
        // Looks at 1, 2, then 0.
        FirstReadyCase{"OnlyTxPollStartAtHeartbeat", 1, {true, false, false}, TxPoll},
        // Looks at 2, then 0.
        FirstReadyCase{"TxPollAndHeartbeatStartAtReceived", 2, {true, true, false}, TxPoll},
        FirstReadyCase{"OnlyHeartbeatStartAtReceived", 2, {false, true, false}, Heartbeat},
        FirstReadyCase{"OnlyReceivedStartAtTxPoll", 0, {false, false, true}, Received},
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

// Runs `body` with a fake connection on a fresh event loop, to its end.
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
          co_await body(*connection.value());
          finished = true;
        },
        [](std::exception_ptr failure) {
          if (failure) std::rethrow_exception(failure);
        });
    io.run();
    EXPECT_TRUE(finished);
  }

  std::shared_ptr<fake::FakeLink> link;
};

TEST_F(EventWaitTest, EachReadyEventIsTakenAboutEquallyOften) {
  std::array<int, kSessionEventCount> taken{};
  run([&](transport::Connection& connection) -> asio::awaitable<void> {
    // Both timers always due, a datagram always waiting: only the start decides.
    PeriodicTicks tx(1ns, Clock::now() - 1h);
    PeriodicTicks heartbeat(1ns, Clock::now() - 1h);
    link->deliver({1});
    EventWait events(12345);
    for (int i = 0; i < 3000; ++i) {
      ++taken[static_cast<std::size_t>(co_await events.next(tx, heartbeat, connection))];
    }
  });
  for (const int count : taken) {
    EXPECT_GT(count, 850);
    EXPECT_LT(count, 1150);
  }
}

TEST_F(EventWaitTest, TakingATickLeavesTheOtherEventsDue) {
  std::vector<SessionEvent> events_taken;
  run([&](transport::Connection& connection) -> asio::awaitable<void> {
    const auto now = Clock::now();
    PeriodicTicks tx(1h, now - 1s);
    PeriodicTicks heartbeat(1h, now - 1s);
    link->deliver({1});
    EventWait events;
    for (int i = 0; i < 3; ++i) {
      const SessionEvent event = co_await events.next(tx, heartbeat, connection);
      events_taken.push_back(event);
      if (event == SessionEvent::Received) (void)connection.take_received();
    }
  });
  std::sort(events_taken.begin(), events_taken.end());
  EXPECT_EQ(events_taken, (std::vector<SessionEvent>{TxPoll, Heartbeat, Received}));
}

TEST_F(EventWaitTest, SleepsUntilTheEarliestTickFallsDue) {
  SessionEvent event{};
  Clock::duration waited{};
  run([&](transport::Connection& connection) -> asio::awaitable<void> {
    const auto now = Clock::now();
    PeriodicTicks tx(1h, now + 1h);
    PeriodicTicks heartbeat(1h, now + 20ms);
    EventWait events;
    event = co_await events.next(tx, heartbeat, connection);
    waited = Clock::now() - now;
  });
  EXPECT_EQ(event, Heartbeat);
  EXPECT_GE(waited, 20ms);
}

TEST_F(EventWaitTest, ADatagramEndsTheWaitLongBeforeAnyTick) {
  SessionEvent event{};
  transport::Datagram received;
  run([&](transport::Connection& connection) -> asio::awaitable<void> {
    PeriodicTicks tx(1h, Clock::now() + 1h);
    PeriodicTicks heartbeat(1h, Clock::now() + 1h);
    // Delivered from another thread, whenever it gets there: before or during the wait.
    std::thread relay([this] { link->deliver({1, 42}); });
    EventWait events;
    event = co_await events.next(tx, heartbeat, connection);
    relay.join();
    received = connection.take_received().value();
  });
  EXPECT_EQ(event, Received);
  EXPECT_EQ(received, (transport::Datagram{1, 42}));
}

TEST_F(EventWaitTest, AbandonedReceiveWaitsLoseNoDatagram) {
  std::vector<transport::Datagram> received;
  run([&](transport::Connection& connection) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    PeriodicTicks tx(200us, Clock::now());
    PeriodicTicks heartbeat(1h, Clock::now() + 1h);
    EventWait events;
    // Deliveries land while waits are being abandoned for poll ticks.
    asio::steady_timer relay_timer(executor);
    for (std::uint8_t i = 0; i < 20; ++i) {
      relay_timer.expires_after(300us);
      co_await relay_timer.async_wait(asio::use_awaitable);
      link->deliver({1, i});
      for (int ticks = 0; ticks < 3;) {
        const SessionEvent event = co_await events.next(tx, heartbeat, connection);
        if (event == SessionEvent::TxPoll) {
          ++ticks;
        } else if (event == SessionEvent::Received) {
          received.push_back(connection.take_received().value());
        }
      }
    }
    while (connection.has_received()) received.push_back(connection.take_received().value());
  });
  ASSERT_EQ(received.size(), 20u);
  for (std::uint8_t i = 0; i < 20; ++i) EXPECT_EQ(received[i], (transport::Datagram{1, i}));
}

}  // namespace
}  // namespace torvane::session
