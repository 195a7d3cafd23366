// A connection whose flushes leave as segmented sends and whose reads take coalesced batches
// still delivers every datagram of a burst, in the order it was sent, both ways.

#include <cstring>

#include "quic_test_support.hpp"

namespace torvane::transport::quic::testing {
namespace {

// Numbered, in the sizes a frame cut in two makes (a long and a short datagram) and some that
// fill a packet, so that the flushes hold runs of equal and of mixed sizes.
std::vector<Bytes> numbered_burst(std::size_t count) {
  constexpr std::size_t kSizes[] = {943, 657, 943, 657, 1100, 1100, 1100, 64};
  std::vector<Bytes> burst;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes payload = pattern(kSizes[i % std::size(kSizes)], static_cast<std::uint8_t>(i));
    const auto index = static_cast<std::uint32_t>(i);
    std::memcpy(payload.data(), &index, sizeof index);
    burst.push_back(std::move(payload));
  }
  return burst;
}

TEST_F(QuicTest, ABurstOfDatagramsArrivesCompleteAndInOrderBothWays) {
  ConnectionSettings settings;
  // A loaded machine may take a while to get through the burst; none of it may go stale.
  settings.datagram_max_age = std::chrono::seconds(30);
  start_server(settings);
  Client& client = connect_client(pinned_options(settings));
  ASSERT_NE(client.connection, nullptr);
  ASSERT_FALSE(server_handlers_.empty());
  EchoHandler& server_side = *server_handlers_.back();

  // Within the queue's bound, so that nothing is dropped on our side by design.
  const std::vector<Bytes> burst = numbered_burst(600);
  ASSERT_LE(burst.size(), client.connection->datagram_room());
  for (const Bytes& payload : burst) ASSERT_TRUE(client.connection->send_datagram(payload).ok());

  EXPECT_TRUE(run_until([&] { return server_side.datagrams.size() >= burst.size(); },
                        std::chrono::seconds(30)));
  EXPECT_EQ(server_side.datagrams, burst);
  EXPECT_TRUE(server_side.echo_errors.empty());
  EXPECT_TRUE(run_until([&] { return client.handler->datagrams.size() >= burst.size(); },
                        std::chrono::seconds(30)));
  EXPECT_EQ(client.handler->datagrams, burst);
  EXPECT_EQ(client.connection->datagram_stats().dropped, 0u);
}

}  // namespace
}  // namespace torvane::transport::quic::testing
