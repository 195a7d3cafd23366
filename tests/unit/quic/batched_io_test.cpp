// A connection whose flushes leave as segmented sends and whose reads take coalesced batches
// still delivers every datagram of a burst, in the order it was sent, both ways.

#include <algorithm>
#include <cstring>

#include "quic_test_support.hpp"
#include "udp_forwarder.hpp"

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

// To a peer on this host several datagrams share a packet once the handshake is done; the
// handshake's packets keep to the 1200 bytes every path carries, and each datagram still fits a
// standard packet. One recovery probe serves all the datagrams of a packet.
TEST_F(QuicTest, ToALoopbackPeerSeveralDatagramsShareALargePacketAfterTheHandshake) {
  ConnectionSettings settings;
  settings.datagram_max_age = std::chrono::seconds(30);
  settings.loopback_packet_bytes = 8192;
  start_server(settings);
  Forwarder forwarder(io_);
  forwarder.point_at(server_endpoint());
  RecordingHandler handler;
  auto connection = connect_to(forwarder.endpoint(), pinned_options(settings), handler);
  ASSERT_TRUE(connection.ok()) << connection.error().text;
  ASSERT_TRUE(run_until([&] { return !server_handlers_.empty(); }));
  const auto largest = [](std::span<const std::size_t> sizes) {
    return sizes.empty() ? std::size_t{0} : *std::max_element(sizes.begin(), sizes.end());
  };
  // The client's Initial and the server's whole first flight.
  ASSERT_FALSE(forwarder.sizes_to_server().empty());
  EXPECT_EQ(forwarder.sizes_to_server().front(), 1200u);
  EXPECT_LE(largest(forwarder.sizes_from_server()), 1200u);
  EXPECT_LE(connection.value()->max_datagram_payload(), 1452u);

  const auto probe_stream = connection.value()->open_uni_stream();
  ASSERT_TRUE(probe_stream.ok()) << probe_stream.error().text;
  ASSERT_TRUE(connection.value()->set_recovery_probe(probe_stream.value(), pattern(2)).ok());

  // With nothing in flight ngtcp2's loss timer is off, and a probe goes with the next datagram.
  ASSERT_TRUE(connection.value()->send_datagram(pattern(900)).ok());
  ASSERT_TRUE(run_until([&] { return handler.datagrams.size() == 1; }));
  (void)run_until([] { return false; }, std::chrono::milliseconds(30));  // the ACKs come back
  handler.datagrams.clear();
  server_handlers_.back()->datagrams.clear();
  const std::uint64_t probes_before = connection.value()->datagram_stats().probes;

  const std::size_t handshake_packets = forwarder.sizes_to_server().size();
  const std::size_t handshake_answers = forwarder.sizes_from_server().size();
  std::vector<Bytes> burst;
  for (std::uint8_t i = 0; i < 40; ++i) burst.push_back(pattern(900, i));
  for (const Bytes& payload : burst) ASSERT_TRUE(connection.value()->send_datagram(payload).ok());
  ASSERT_TRUE(run_until([&] { return handler.datagrams.size() >= burst.size(); },
                        std::chrono::seconds(30)));
  EXPECT_EQ(server_handlers_.back()->datagrams, burst);
  EXPECT_EQ(handler.datagrams, burst);

  const std::span<const std::size_t> sent(forwarder.sizes_to_server().begin() + handshake_packets,
                                          forwarder.sizes_to_server().end());
  const std::span<const std::size_t> echoed(
      forwarder.sizes_from_server().begin() + handshake_answers,
      forwarder.sizes_from_server().end());
  EXPECT_GT(largest(sent), 1452u);
  EXPECT_GT(largest(echoed), 1452u);
  EXPECT_LE(largest(sent), settings.loopback_packet_bytes);
  EXPECT_LT(sent.size(), burst.size() / 2);  // ACKs included
  const std::uint64_t probes = connection.value()->datagram_stats().probes - probes_before;
  EXPECT_GE(probes, 1u);
  EXPECT_LE(probes, sent.size());
}

}  // namespace
}  // namespace torvane::transport::quic::testing
