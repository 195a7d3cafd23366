// The connection supervisor, run in the real worker against the fake network: attempts, backoff,
// certificate-hash checks, the three session outcomes, and how the task ends.

#include <gtest/gtest.h>

#include <algorithm>

#include "../common/case_name.hpp"
#include "protocol/control.hpp"
#include "worker_harness.hpp"

namespace torvane::session::fake {
namespace {

const std::string kStarting = "[WebTransport] Starting connection to https://relay.test:4433/wt...";
const std::string kConnecting = "[WebTransport] Connecting to https://relay.test:4433/wt...";
const std::string kNoRelay = "[WebTransport] Connection failed: no relay answers";
const std::string kExiting = "[WebTransport] Shutdown requested, exiting";
const std::string kTxGone = "[WebTransport] TX channel disconnected";

std::string reconnection(int attempt, int delay) {
  return fmt::format("[WebTransport] Reconnection attempt {} (delay was {}s)...", attempt, delay);
}

std::vector<std::string> first_lines(const std::vector<std::string>& lines, std::size_t n) {
  return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(n, lines.size()))};
}

using SupervisorTest = WorkerTest;

TEST_F(SupervisorTest, FailedAttemptsBackOffTwoFourEightSixteenThenThirty) {
  start();
  ASSERT_TRUE(eventually([&] { return network->connect_count() >= 7; }));
  shared->shutdown_requested = true;
  ASSERT_TRUE(wait_until_ended());

  const std::vector<std::string> expected{
      kStarting,           kConnecting, kNoRelay, reconnection(2, 4),  kConnecting, kNoRelay,
      reconnection(3, 8),  kConnecting, kNoRelay, reconnection(4, 16), kConnecting, kNoRelay,
      reconnection(5, 30), kConnecting, kNoRelay, reconnection(6, 30), kConnecting, kNoRelay,
      reconnection(7, 30), kConnecting, kNoRelay};
  EXPECT_EQ(first_lines(log().texts(), expected.size()), expected);
  EXPECT_EQ(log().count(kStarting), 1u);
  EXPECT_EQ(log().texts().back(), kExiting);

  // The waits are the delays, in units of the shortened second: 2, 4, 8, 16, 30, 30.
  const auto times = network->connect_times();
  const std::vector<int> waits{2, 4, 8, 16, 30, 30};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(times[i + 1] - times[i], std::chrono::milliseconds(waits[i])) << "wait " << i;
  }
  EXPECT_EQ(shared->connection_attempts.load(), network->connect_count());
  // Each attempt's endpoint is gone before the next one is made.
  for (const std::size_t alive : network->endpoints_alive_at_create()) EXPECT_EQ(alive, 0u);
}

TEST_F(SupervisorTest, LevelsOfTheAttemptLines) {
  start();
  ASSERT_TRUE(wait_for_line(reconnection(2, 4)));
  const auto lines = log().lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, spdlog::level::info);  // Starting
  EXPECT_EQ(lines[1].level, spdlog::level::info);  // Connecting
  EXPECT_EQ(lines[2].level, spdlog::level::err);   // Connection failed
  EXPECT_EQ(lines[3].level, spdlog::level::info);  // Reconnection
}

TEST_F(SupervisorTest, ShutdownDuringAWaitTakesEffectWhenTheWaitIsOver) {
  timing.backoff_unit = 20ms;
  start();
  ASSERT_TRUE(wait_for_line(kNoRelay));
  shared->shutdown_requested = true;
  ASSERT_TRUE(wait_until_ended());

  EXPECT_EQ(log().texts(), (std::vector<std::string>{kStarting, kConnecting, kNoRelay, kExiting}));
  EXPECT_EQ(shared->connection_attempts.load(), 1u);
  EXPECT_EQ(network->connect_count(), 1u);
  const auto lines = log().lines();
  EXPECT_GE(lines[3].at - lines[2].at, 40ms);  // the whole first wait of 2 "seconds"
}

TEST_F(SupervisorTest, ShutdownBeforeTheFirstAttemptMakesNone) {
  shared->shutdown_requested = true;
  start();
  ASSERT_TRUE(wait_until_ended());
  EXPECT_EQ(log().texts(), (std::vector<std::string>{kExiting}));
  EXPECT_EQ(shared->connection_attempts.load(), 0u);
  EXPECT_EQ(network->endpoint_count(), 0u);
}

TEST_F(SupervisorTest, EndpointFailureWaitsAndTriesAgain) {
  network->refuse_next_endpoint("no sockets left");
  start();
  ASSERT_TRUE(wait_for_line(kNoRelay));
  const std::vector<std::string> expected{
      kStarting, "[WebTransport] Failed to provision endpoint: no sockets left", reconnection(2, 4),
      kConnecting, kNoRelay};
  EXPECT_EQ(first_lines(log().texts(), expected.size()), expected);
  EXPECT_EQ(log().lines()[1].level, spdlog::level::err);
  const auto created = network->endpoint_times();
  ASSERT_GE(created.size(), 2u);
  EXPECT_GE(created[1] - created[0], 2ms);
}

struct RejectedHash {
  const char* name;
  std::string hash;
  std::string error_line;
};

void PrintTo(const RejectedHash& c, std::ostream* out) { *out << c.name; }

class SupervisorRejectsHash : public WorkerTest,
                              public ::testing::WithParamInterface<RejectedHash> {};

TEST_P(SupervisorRejectsHash, EndsTheTaskWithoutAnyAttempt) {
  // Stale values, to see that the ending task clears both flags.
  shared->connected = true;
  shared->registered = true;
  start(GetParam().hash);
  ASSERT_TRUE(wait_until_ended());

  const auto lines = log().lines();
  ASSERT_EQ(lines.size(), 2u) << log().dump();
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_EQ(lines[0].text, "[WebTransport] Using certificate hash: " + GetParam().hash);
  EXPECT_EQ(lines[1].level, spdlog::level::err);
  EXPECT_EQ(lines[1].text, GetParam().error_line);
  EXPECT_EQ(shared->connection_attempts.load(), 0u);
  EXPECT_EQ(network->endpoint_count(), 0u);
  EXPECT_FALSE(shared->connected);
  EXPECT_FALSE(shared->registered);
  // The task's queue ends are gone with it.
  EXPECT_EQ(outbound.sender.push({1}), PushResult::Disconnected);
  EXPECT_EQ(inbound.receiver.try_take().status, TakeStatus::Disconnected);
}

std::string spaced_pairs() {
  std::string text;
  for (int i = 0; i < 32; ++i) text += (i ? " " : "") + std::string("ab");
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SupervisorRejectsHash,
    ::testing::Values(
        RejectedHash{"SpacedPairs", spaced_pairs(),
                     "[WebTransport] Invalid hex hash: Odd number of digits"},
        RejectedHash{"BadCharacter", std::string(10, 'a') + "g" + std::string(53, 'a'),
                     "[WebTransport] Invalid hex hash: Invalid character 'g' at position 10"},
        RejectedHash{"OneByteShort", std::string(62, 'a'),
                     "[WebTransport] Hash must be 32 bytes, got 31 bytes"},
        RejectedHash{"Empty", "", "[WebTransport] Hash must be 32 bytes, got 0 bytes"}),
    testing_support::CaseName{});

TEST_F(SupervisorTest, AcceptedHashPinsEveryAttempt) {
  std::string hash;
  for (int i = 0; i < 32; ++i) hash += (i ? ":" : "") + fmt::format("{:02X}", i);
  start(hash);
  ASSERT_TRUE(eventually([&] { return network->connect_count() >= 2; }));

  EXPECT_EQ(log().texts().front(), "[WebTransport] Using certificate hash: " + hash);
  std::array<std::uint8_t, 32> digest{};
  for (std::uint8_t i = 0; i < 32; ++i) digest[i] = i;
  for (const auto& config : network->configs()) {
    EXPECT_EQ(config.pinned_sha256, digest);
    EXPECT_EQ(config.keep_alive, 10s);
    EXPECT_EQ(config.idle_timeout, 30s);
  }
}

TEST_F(SupervisorTest, WithoutAHashEveryAttemptUsesStandardValidation) {
  start();
  ASSERT_TRUE(eventually([&] { return network->connect_count() >= 2; }));
  EXPECT_EQ(log().count_prefix("[WebTransport] Using certificate hash"), 0u);
  for (const auto& config : network->configs()) EXPECT_FALSE(config.pinned_sha256.has_value());
}

TEST_F(SupervisorTest, RegistrationFailureRetriesWithoutSchedulingLine) {
  auto link = network->accept_next_connect();
  link->refuse_sends("datagrams not accepted");
  start();
  ASSERT_TRUE(eventually([&] { return network->connect_count() >= 2; }));
  EXPECT_FALSE(shared->connected);

  const std::vector<std::string> expected{
      kStarting, kConnecting, "[WebTransport] Failed to send registration: datagrams not accepted",
      reconnection(2, 4), kConnecting};
  EXPECT_EQ(first_lines(log().texts(), expected.size()), expected);
  EXPECT_EQ(log().lines()[2].level, spdlog::level::err);
  EXPECT_EQ(log().count_prefix("[WebTransport] Scheduling reconnection"), 0u);
  // Only the registration was tried: no heartbeat, no timers.
  EXPECT_EQ(link->refused(), (std::vector<Datagram>{protocol::make_register(mac)}));
  EXPECT_TRUE(link->sent().empty());
  EXPECT_EQ(log().count("[WebTransport] Heartbeat sent"), 0u);
  // The wait happened inside the session, then the connection went before the next endpoint.
  const auto created = network->endpoint_times();
  ASSERT_GE(created.size(), 2u);
  EXPECT_GE(created[1] - network->connect_times()[0], 2ms);
  ASSERT_TRUE(link->released_at().has_value());
  EXPECT_LE(*link->released_at(), created[1]);
}

TEST_F(SupervisorTest, LostSessionWaitsTwoSecondsEvenAfterLongerBackoff) {
  network->fail_next_connect("refused");
  network->fail_next_connect("refused");
  auto link = network->accept_next_connect();
  start();
  ASSERT_TRUE(wait_for_sent(*link, 1));
  EXPECT_TRUE(shared->connected);
  link->fail("peer went away");
  ASSERT_TRUE(wait_for_line(reconnection(4, 4)));
  shared->shutdown_requested = true;
  ASSERT_TRUE(wait_until_ended());

  const std::vector<std::string> tail{"[WebTransport] Connection lost: peer went away",
                                      "[WebTransport] Scheduling reconnection in 2s...",
                                      reconnection(4, 4)};
  const std::size_t lost = log().find(tail[0]);
  ASSERT_NE(lost, std::string::npos);
  const auto lines = log().lines();
  ASSERT_GE(lines.size(), lost + 3);
  for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(lines[lost + i].text, tail[i]);
  EXPECT_EQ(lines[lost].level, spdlog::level::warn);
  EXPECT_EQ(lines[lost + 1].level, spdlog::level::info);
  // Attempts 2 and 3 came after waits of 2 and 4; the session reset the delay to 2.
  EXPECT_EQ(log().count(reconnection(2, 4)), 1u);
  EXPECT_EQ(log().count(reconnection(3, 8)), 1u);

  // The connection is held through the wait and released before the next attempt.
  ASSERT_TRUE(link->released_at().has_value());
  EXPECT_GE(*link->released_at() - lines[lost + 1].at, 2ms);
  EXPECT_LE(*link->released_at(), lines[lost + 2].at);
}

TEST_F(SupervisorTest, LostSessionClearsBothFlagsAtOnceAndKeepsTheAddress) {
  auto link = network->accept_next_connect();
  timing.backoff_unit = 5ms;
  start();
  link->deliver(control_datagram(R"({"type":"Assigned","ip":[10,0,0,2]})"));
  sync(*link);
  EXPECT_TRUE(shared->registered);
  EXPECT_TRUE(shared->connected);

  link->fail("reset by peer");
  ASSERT_TRUE(wait_for_line("[WebTransport] Scheduling reconnection in 2s..."));
  EXPECT_FALSE(shared->connected);
  EXPECT_FALSE(shared->registered);
  EXPECT_EQ(shared->assigned_address.get(), (Ipv4Address{10, 0, 0, 2}));
}

TEST_F(SupervisorTest, ShutdownDuringASessionStopsWithoutAnotherAttempt) {
  auto link = network->accept_next_connect();
  start();
  link->deliver(control_datagram(R"({"type":"Assigned","ip":[10,0,0,3]})"));
  sync(*link);
  shared->shutdown_requested = true;
  ASSERT_TRUE(wait_until_ended());

  EXPECT_EQ(log().texts().back(), "[WebTransport] Shutdown requested during connection");
  EXPECT_EQ(log().lines().back().level, spdlog::level::info);
  EXPECT_EQ(log().count(kExiting), 0u);
  EXPECT_EQ(shared->connection_attempts.load(), 1u);
  EXPECT_TRUE(link->released());
  EXPECT_FALSE(shared->connected);
  EXPECT_FALSE(shared->registered);
  EXPECT_EQ(shared->assigned_address.get(), (Ipv4Address{10, 0, 0, 3}));
}

TEST_F(SupervisorTest, ReleasedClientStopsBeforeAnyAttempt) {
  outbound.sender.reset();
  start();
  ASSERT_TRUE(wait_until_ended());
  EXPECT_EQ(log().texts(), (std::vector<std::string>{kTxGone}));
  EXPECT_EQ(log().lines()[0].level, spdlog::level::warn);
  EXPECT_EQ(shared->connection_attempts.load(), 0u);
  EXPECT_EQ(network->endpoint_count(), 0u);
}

TEST_F(SupervisorTest, ClientReleasedDuringAWaitStopsWhenTheWaitEnds) {
  timing.backoff_unit = 10ms;
  start();
  ASSERT_TRUE(wait_for_line(kNoRelay));
  outbound.sender.reset();
  ASSERT_TRUE(wait_until_ended());
  EXPECT_EQ(log().texts(), (std::vector<std::string>{kStarting, kConnecting, kNoRelay, kTxGone}));
  EXPECT_EQ(shared->connection_attempts.load(), 1u);
  const auto lines = log().lines();
  EXPECT_GE(lines[3].at - lines[2].at, 20ms);
}

TEST_F(SupervisorTest, ClientReleasedDuringARegistrationRetryStopsAfterIt) {
  auto link = network->accept_next_connect();
  link->refuse_sends("refused");
  timing.backoff_unit = 10ms;
  start();
  ASSERT_TRUE(wait_for_line("[WebTransport] Failed to send registration: refused"));
  outbound.sender.reset();
  ASSERT_TRUE(wait_until_ended());
  EXPECT_EQ(log().texts().back(), kTxGone);
  EXPECT_EQ(shared->connection_attempts.load(), 1u);
}

TEST_F(SupervisorTest, ShutdownIsLookedAtBeforeTheReleasedClient) {
  shared->shutdown_requested = true;
  outbound.sender.reset();
  start();
  ASSERT_TRUE(wait_until_ended());
  EXPECT_EQ(log().texts(), (std::vector<std::string>{kExiting}));
}

TEST_F(SupervisorTest, LogsShowTheUrlWithoutItsPassword) {
  start(std::nullopt, "https://user:secret@relay.test/wt");
  ASSERT_TRUE(wait_for_line(kNoRelay));
  EXPECT_EQ(log().texts()[0],
            "[WebTransport] Starting connection to https://user:***@relay.test/wt...");
  EXPECT_EQ(log().texts()[1], "[WebTransport] Connecting to https://user:***@relay.test/wt...");
  for (const auto& text : log().texts()) EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // The transport gets the URL unchanged.
  EXPECT_EQ(network->connect_urls()[0], "https://user:secret@relay.test/wt");
}

TEST_F(SupervisorTest, FirstAttemptStartsAtOnceWithTheCounterAtOne) {
  auto link = network->accept_next_connect();
  start();
  ASSERT_TRUE(wait_for_sent(*link, 1));
  EXPECT_EQ(shared->connection_attempts.load(), 1u);
  EXPECT_TRUE(shared->connected);
  EXPECT_FALSE(shared->registered);
  EXPECT_EQ(log().texts()[0], kStarting);
}

}  // namespace
}  // namespace torvane::session::fake
