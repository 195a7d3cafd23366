// What the server reports for an operator's metrics: what it holds now, and counts that never
// fall, not even when the connections they came from close.

#include "transport_test_support.hpp"

namespace torvane::transport::testing {
namespace {

TEST_F(TransportTest, StatsFollowConnectionsRefusalsAndSendQueueDrops) {
  start_server();
  EXPECT_EQ(server_->stats().connections, 0u);

  Connection* connection = connect(pinned(), url());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));
  const SessionId id = sessions_.opened[0];
  ServerStats stats = server_->stats();
  EXPECT_EQ(stats.connections, 1u);
  EXPECT_EQ(stats.handshakes, 0u);
  EXPECT_EQ(stats.requests_refused, 0u);

  EXPECT_EQ(connect_error(endpoint(pinned()), url("/elsewhere")), "relay answered status 404");
  EXPECT_EQ(server_->stats().requests_refused, 1u);

  // Far more than the send queue holds, without letting the loop run: the rest is dropped.
  const std::size_t queue = quic::ConnectionSettings{}.datagram_queue_count;
  for (std::size_t i = 0; i < 3 * queue; ++i) {
    ASSERT_TRUE(server_->send_datagram(id, pattern(900, static_cast<std::uint8_t>(i))).ok());
  }
  stats = server_->stats();
  EXPECT_GT(stats.datagrams_queued, 0u);
  EXPECT_LE(stats.datagrams_queued, queue);
  EXPECT_GE(stats.datagrams_dropped, queue);
  const std::uint64_t dropped = stats.datagrams_dropped;
  const std::uint64_t refused = stats.requests_refused;

  connections_.clear();
  endpoints_.clear();
  ASSERT_TRUE(run_until([&] { return server_->stats().connections == 0; }));
  stats = server_->stats();
  EXPECT_EQ(stats.datagrams_queued, 0u);
  EXPECT_GE(stats.datagrams_dropped, dropped) << "a closed connection's drops still count";
  EXPECT_EQ(stats.requests_refused, refused);
}

}  // namespace
}  // namespace torvane::transport::testing
