#include "transport/quic/recovery_probe.hpp"

#include <gtest/gtest.h>

namespace torvane::transport::quic::detail {
namespace {

constexpr ngtcp2_duration kMs = NGTCP2_MILLISECONDS;

using Path = RecoveryProbePolicy::Path;

Path at(ngtcp2_tstamp now, bool timer_armed = true, std::uint64_t in_flight = 1000,
        ngtcp2_duration srtt = 20 * kMs) {
  return Path{now, timer_armed, in_flight, srtt};
}

TEST(RecoveryProbePolicy, WithoutAnArmedLossTimerAProbeGoesWheneverSomethingIsOrWillBeInFlight) {
  const RecoveryProbePolicy policy;
  EXPECT_TRUE(policy.due(at(0, false, 0), true));      // a datagram about to go
  EXPECT_TRUE(policy.due(at(0, false, 1200), false));  // datagrams out, nothing would probe
  EXPECT_FALSE(policy.due(at(0, false, 0), false));    // idle
}

TEST(RecoveryProbePolicy, WhileDatagramsFlowAProbeGoesEveryQuarterRttAndAtMostEveryMillisecond) {
  struct Case {
    ngtcp2_duration srtt;
    ngtcp2_duration interval;
  };
  for (const Case c : {Case{20 * kMs, 5 * kMs}, Case{100 * kMs / 1000, kMs}}) {
    RecoveryProbePolicy policy;
    const ngtcp2_tstamp start = 1000 * kMs;
    EXPECT_TRUE(policy.due(at(start, true, 1000, c.srtt), true));
    policy.queued(at(start, true, 1000, c.srtt), 2);
    EXPECT_FALSE(policy.due(at(start + c.interval - 1, true, 1000, c.srtt), true)) << c.srtt;
    EXPECT_TRUE(policy.due(at(start + c.interval, true, 1000, c.srtt), true)) << c.srtt;
    // Nothing about to go and the timer armed: no probe needed.
    EXPECT_FALSE(policy.due(at(start + c.interval, true, 1000, c.srtt), false)) << c.srtt;
  }
}

TEST(RecoveryProbePolicy, AnOutageProbesEverySecondThenEveryTwoUntilAnAcknowledgement) {
  RecoveryProbePolicy policy;
  std::uint64_t offset = 0;
  policy.queued(at(0), offset += 2);
  EXPECT_FALSE(policy.in_outage(at(249 * kMs)));  // 4 x 20 ms RTT is below the 250 ms floor
  ASSERT_TRUE(policy.in_outage(at(250 * kMs)));
  EXPECT_EQ(policy.next_outage_probe(at(10 * kMs)), 1000 * kMs);  // a second after the last
  EXPECT_FALSE(policy.due(at(999 * kMs), false));

  ngtcp2_tstamp now = 1000 * kMs;
  for (int probe = 0; probe < 10; ++probe) {
    ASSERT_TRUE(policy.due(at(now), false)) << probe;
    policy.queued(at(now), offset += 2);
    EXPECT_FALSE(policy.due(at(now + 999 * kMs), true)) << probe;
    now += 1000 * kMs;
  }
  // After ten, every two seconds.
  EXPECT_FALSE(policy.due(at(now), false));
  EXPECT_TRUE(policy.due(at(now + 1000 * kMs), false));

  // One acknowledgement ends it: the probes up to that offset are answered.
  policy.acknowledged(offset);
  EXPECT_EQ(policy.unacknowledged(), 0u);
  EXPECT_FALSE(policy.in_outage(at(now + 5000 * kMs)));
  EXPECT_FALSE(policy.next_outage_probe(at(now)).has_value());
}

// A fast flow can leave the bound of unacknowledged probes full when an outage begins; the
// outage's probes still go, and with them the copies that bring the path back.
TEST(RecoveryProbePolicy, AFullBoundOfUnacknowledgedProbesDoesNotStopAnOutagesProbes) {
  RecoveryProbePolicy policy;
  std::uint64_t offset = 0;
  ngtcp2_tstamp now = 0;
  for (std::size_t i = 0; i < RecoveryProbePolicy::kMaxUnacknowledged; ++i) {
    policy.queued(at(now), offset += 2);
    policy.path_answered(now);  // the path works; these probes' acknowledgements are late
    now += kMs;
  }
  EXPECT_FALSE(policy.due(at(now), true));  // the bound holds while the path answers
  now += 1000 * kMs;
  ASSERT_TRUE(policy.in_outage(at(now)));
  EXPECT_TRUE(policy.due(at(now), false));
  policy.queued(at(now), offset += 2);
  EXPECT_FALSE(policy.due(at(now + 999 * kMs), false));
  EXPECT_TRUE(policy.due(at(now + 1000 * kMs), false));
}

TEST(RecoveryProbePolicy, TheOutageThresholdGrowsWithTheRoundTrip) {
  RecoveryProbePolicy policy;
  policy.queued(at(0, true, 1000, 100 * kMs), 2);
  EXPECT_FALSE(policy.in_outage(at(399 * kMs, true, 1000, 100 * kMs)));
  EXPECT_TRUE(policy.in_outage(at(400 * kMs, true, 1000, 100 * kMs)));
  // A partial acknowledgement answers only the probes it covers.
  policy.queued(at(10 * kMs, true, 1000, 100 * kMs), 4);
  policy.acknowledged(3);
  EXPECT_EQ(policy.unacknowledged(), 1u);
  EXPECT_FALSE(policy.in_outage(at(409 * kMs, true, 1000, 100 * kMs)));
  EXPECT_TRUE(policy.in_outage(at(410 * kMs, true, 1000, 100 * kMs)));
}

TEST(RecoveryProbePolicy, AnyAnsweredPacketEndsAnOutageWhateverBecameOfTheProbes) {
  RecoveryProbePolicy policy;
  policy.queued(at(0), 2);
  ASSERT_TRUE(policy.in_outage(at(300 * kMs)));
  // The probes' packets were declared lost and wait to go again; an ACK of other packets came.
  policy.path_answered(300 * kMs);
  EXPECT_FALSE(policy.in_outage(at(300 * kMs)));
  EXPECT_FALSE(policy.in_outage(at(549 * kMs)));
  EXPECT_TRUE(policy.in_outage(at(550 * kMs)));  // and nothing since
  EXPECT_EQ(policy.next_outage_probe(at(300 * kMs)), 1000 * kMs);
}

TEST(RecoveryProbePolicy, NothingInFlightIsNoOutage) {
  RecoveryProbePolicy policy;
  policy.queued(at(0), 2);
  EXPECT_TRUE(policy.in_outage(at(300 * kMs, true, 1)));
  EXPECT_FALSE(policy.in_outage(at(300 * kMs, false, 0)));
}

}  // namespace
}  // namespace torvane::transport::quic::detail
