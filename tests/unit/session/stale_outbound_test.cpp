// Datagrams that waited too long in the OutboundQueue are dropped by the session's drain and
// counted, run in the real worker against the fake network. The queue times are set by the test,
// so that what is stale does not depend on how fast the machine runs.

#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/chunking.hpp"
#include "worker_harness.hpp"

namespace torvane::session::fake {
namespace {

Bytes numbered(std::uint8_t n) { return {0x01, n}; }

std::vector<Datagram> data_of(const std::vector<Datagram>& sent) {
  std::vector<Datagram> out;
  std::copy_if(sent.begin(), sent.end(), std::back_inserter(out),
               [](const Datagram& d) { return !d.empty() && d[0] != 0x00; });
  return out;
}

class StaleOutboundTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    timing.outbound_max_age = 1s;  // far above any pause of the test's own
  }
  const QueueClock::time_point long_ago = QueueClock::now() - 1h;
};

TEST_F(StaleOutboundTest, StaleDatagramsAreDroppedAndCountedTheFreshOnesSentInOrder) {
  const auto stale_frame = protocol::make_chunk_datagrams(Bytes(2000, 5), 1);
  const auto fresh_frame = protocol::make_chunk_datagrams(Bytes(2000, 6), 2);
  ASSERT_EQ(stale_frame.size(), 3u);
  outbound.sender.push(numbered(1));
  outbound.sender.push(numbered(2), long_ago);
  outbound.sender.push_all(stale_frame, long_ago);
  outbound.sender.push(numbered(3));
  outbound.sender.push_all(fresh_frame);
  outbound.sender.push(numbered(4), long_ago);
  outbound.sender.push(numbered(5));

  auto link = network->accept_next_connect();
  start();
  ASSERT_TRUE(eventually([&] { return data_of(link->sent()).size() >= 6; }));
  sync(*link);

  std::vector<Datagram> expected{numbered(1), numbered(3)};
  expected.insert(expected.end(), fresh_frame.begin(), fresh_frame.end());
  expected.push_back(numbered(5));
  EXPECT_EQ(data_of(link->sent()), expected);
  EXPECT_EQ(shared->stale_outbound_drops.load(), 5u);
  // All of them went in the first drain: one summary line, at debug level.
  const std::string summary =
      "[WebTransport] Dropped 5 datagrams that waited over 1000ms in the TX channel";
  const std::size_t line = log().find(summary);
  ASSERT_NE(line, std::string::npos);
  EXPECT_EQ(log().lines()[line].level, spdlog::level::debug);
  EXPECT_EQ(log().count_prefix("[WebTransport] Dropped"), 1u);
  EXPECT_TRUE(shared->connected);
}

TEST_F(StaleOutboundTest, DropsDuringTheSessionAddUp) {
  auto link = network->accept_next_connect();
  start();
  ASSERT_TRUE(wait_for_sent(*link, 1));
  for (std::uint8_t round = 0; round < 3; ++round) {
    outbound.sender.push(numbered(round), long_ago);
    outbound.sender.push(numbered(100 + round));
    ASSERT_TRUE(eventually([&] { return data_of(link->sent()).size() >= round + 1u; }));
  }
  // The count is added when the drain that sent the last fresh one ends: wait for a later turn.
  sync(*link);
  EXPECT_EQ(data_of(link->sent()),
            (std::vector<Datagram>{numbered(100), numbered(101), numbered(102)}));
  EXPECT_EQ(shared->stale_outbound_drops.load(), 3u);
}

}  // namespace
}  // namespace torvane::session::fake
