// Register sent again while no Assigned comes back, run in the real worker against the fake
// network with the schedule shrunk to milliseconds.

#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/control.hpp"
#include "worker_harness.hpp"

namespace torvane::session::fake {
namespace {

constexpr const char* kAssigned = R"({"type":"Assigned","ip":[10,0,0,7]})";
constexpr const char* kResentPrefix = "[WebTransport] No assignment yet, registration sent again";

class RegistrationResendTest : public WorkerTest {
 protected:
  // When each Register of the session went out.
  std::vector<Clock::time_point> register_times(const FakeLink& link) const {
    const auto sent = link.sent();
    const auto times = link.send_times();
    std::vector<Clock::time_point> out;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (sent[i] == protocol::make_register(mac)) out.push_back(times[i]);
    }
    return out;
  }

  static std::size_t heartbeats_sent(const FakeLink& link) {
    const auto sent = link.sent();
    return static_cast<std::size_t>(
        std::count(sent.begin(), sent.end(), protocol::make_heartbeat()));
  }

  bool wait_for_registers(const FakeLink& link, std::size_t count) {
    return eventually([&] { return register_times(link).size() >= count; });
  }
};

TEST_F(RegistrationResendTest, ResentOnADoublingScheduleWhileNoAssignedArrives) {
  timing.register_retry_first = 4ms;
  timing.register_retry_longest = 16ms;
  auto link = network->accept_next_connect();
  start();
  constexpr std::size_t kRegisters = 10;
  ASSERT_TRUE(wait_for_registers(*link, kRegisters));

  const auto times = register_times(*link);
  std::chrono::nanoseconds delay = timing.register_retry_first;
  for (std::size_t i = 1; i < kRegisters; ++i) {
    const auto gap = times[i] - times[i - 1];
    EXPECT_GE(gap, delay) << "resend " << i;
    // Generous: only a schedule that kept doubling past the cap would come near it.
    EXPECT_LT(gap, delay + 400ms) << "resend " << i;
    delay = std::min(delay * 2, timing.register_retry_longest);
  }
  // Nothing else was in the way: the session kept running, heartbeats went out between.
  EXPECT_TRUE(shared->connected);
  EXPECT_FALSE(shared->registered);
  EXPECT_GE(heartbeats_sent(*link), 1u);

  // Each resend is logged at debug level and numbered with the Register it is.
  for (std::size_t attempt = 2; attempt <= kRegisters; ++attempt) {
    const std::string text =
        std::string(kResentPrefix) + " (attempt " + std::to_string(attempt) + ")";
    ASSERT_TRUE(wait_for_line(text)) << text;  // the line follows the send it reports
    const std::size_t line = log().find(text);
    EXPECT_EQ(log().lines()[line].level, spdlog::level::debug);
  }
}

TEST_F(RegistrationResendTest, StopsOnceAssignedArrives) {
  timing.register_retry_first = 2ms;
  timing.register_retry_longest = 4ms;
  auto link = network->accept_next_connect();
  start();
  ASSERT_TRUE(wait_for_registers(*link, 3));
  link->deliver(control_datagram(kAssigned));
  sync(*link);
  ASSERT_TRUE(shared->registered);
  const std::size_t registers = register_times(*link).size();

  // Five heartbeat periods are many times the longest resend delay.
  const std::size_t heartbeats_before = heartbeats_sent(*link);
  ASSERT_TRUE(eventually([&] { return heartbeats_sent(*link) >= heartbeats_before + 5; }));
  EXPECT_EQ(register_times(*link).size(), registers);
  EXPECT_EQ(shared->assigned_address.get(), (Ipv4Address{10, 0, 0, 7}));
}

TEST_F(RegistrationResendTest, ANewSessionStartsFromTheFirstDelayAgain) {
  timing.register_retry_first = 5ms;
  timing.register_retry_longest = 1h;
  auto first = network->accept_next_connect();
  auto second = network->accept_next_connect();
  start();
  // Seven Registers: the delays have doubled to 5, 10, 20, 40, 80, 160 ms; the next would be
  // 320 ms.
  ASSERT_TRUE(wait_for_registers(*first, 7));
  first->fail("gone");
  ASSERT_TRUE(wait_for_registers(*second, 2));
  const auto times = register_times(*second);
  EXPECT_GE(times[1] - times[0], timing.register_retry_first);
  EXPECT_LT(times[1] - times[0], 160ms);
}

TEST_F(RegistrationResendTest, AResendTheTransportRefusesEndsTheSession) {
  timing.register_retry_first = 2ms;
  auto link = network->accept_next_connect();
  // The first Register is accepted; the next one is refused.
  std::weak_ptr<FakeLink> weak = link;
  auto armed = std::make_shared<bool>(false);
  link->after_each_send([weak, armed, register_bytes = protocol::make_register(mac)] {
    if (*armed) return;
    *armed = true;
    if (auto l = weak.lock()) l->refuse_once(register_bytes, "connection not usable");
  });
  start();
  ASSERT_TRUE(wait_for_line("[WebTransport] Scheduling reconnection in 2s..."));
  const std::size_t failed =
      log().find("[WebTransport] Failed to resend registration: connection not usable");
  ASSERT_NE(failed, std::string::npos);
  const auto lines = log().lines();
  EXPECT_EQ(lines[failed].level, spdlog::level::warn);
  EXPECT_EQ(lines[failed + 1].text, "[WebTransport] Scheduling reconnection in 2s...");
  EXPECT_EQ(link->refused(), (std::vector<Datagram>{protocol::make_register(mac)}));
  EXPECT_EQ(register_times(*link).size(), 1u);
}

}  // namespace
}  // namespace torvane::session::fake
