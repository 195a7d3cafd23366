// Ownership edges: connections dropped from inside their own events, refused by the server's
// factory, and paths that grow.

#include "quic_test_support.hpp"

namespace torvane::transport::quic::testing {
namespace {

// Drops its own connection as soon as a datagram arrives: from inside ngtcp2's packet
// processing.
class SelfDestroyingHandler : public RecordingHandler {
 public:
  void on_datagram(std::span<const std::uint8_t> payload) override {
    RecordingHandler::on_datagram(payload);
    owner.reset();
  }
  std::unique_ptr<Connection> owner;
};

TEST_F(QuicTest, ConnectionMayBeDestroyedInsideItsOwnEvent) {
  start_server();
  SelfDestroyingHandler handler;
  auto connection = connect_to(server_endpoint(), pinned_options(), handler);
  ASSERT_TRUE(connection.ok()) << connection.error().text;
  ASSERT_TRUE(run_until([&] { return !server_handlers_.empty(); }));
  handler.owner = std::move(connection.value());
  ASSERT_TRUE(handler.owner->send_datagram(text_bytes("one")).ok());
  ASSERT_TRUE(handler.owner->send_datagram(text_bytes("two")).ok());
  ASSERT_TRUE(run_until([&] { return !server_closed_.empty(); }));
  EXPECT_EQ(handler.owner, nullptr);
  EXPECT_EQ(server_closed_[0], "connection closed by peer (code 0x0)");
  EXPECT_FALSE(handler.closed.has_value());
  EXPECT_LE(handler.datagrams.size(), 2u);  // nothing after the one that dropped it, at most
}

TEST_F(QuicTest, FactoryMayRefuseAConnection) {
  refuse_connections_ = true;
  start_server();
  RecordingHandler handler;
  auto connection = connect_to(server_endpoint(), pinned_options(), handler);
  // The handshake itself succeeds; the refusal follows as a close.
  ASSERT_TRUE(connection.ok()) << connection.error().text;
  ASSERT_TRUE(run_until([&] { return handler.closed.has_value(); }));
  EXPECT_EQ(handler.closed->rfind("connection closed by peer", 0), 0u) << *handler.closed;
  ASSERT_TRUE(run_until([&] { return server_->connection_count() == 0; }));
}

TEST_F(QuicTest, WorksOverIpv6Loopback) {
  start_server({}, std::nullopt, "::1");
  ASSERT_TRUE(server_endpoint().address().is_v6());
  ClientOptions options{
      tls::ClientTlsConfig{"::1", tls::PinnedCheck{{certificate_->leaf_sha256()}}}, {}};
  Client& client = connect_client(options);
  ASSERT_NE(client.connection, nullptr);
  EXPECT_TRUE(client.connection->local_endpoint().address().is_v6());
  ASSERT_TRUE(client.connection->send_datagram(pattern(952)).ok());
  ASSERT_TRUE(run_until([&] { return client.handler->datagrams.size() == 1; }));
}

TEST_F(QuicTest, PathMtuDiscoveryGrowsTheDatagramLimit) {
  start_server();
  Client& client = connect_client(pinned_options());
  ASSERT_NE(client.connection, nullptr);
  const std::size_t first = client.connection->max_datagram_payload();
  // Loopback carries far more than 1200 bytes; the probes find out within a few round trips.
  ASSERT_TRUE(run_until([&] { return client.connection->max_datagram_payload() > first; }));
  const std::size_t grown = client.connection->max_datagram_payload();
  ASSERT_TRUE(client.connection->send_datagram(pattern(grown)).ok());
  ASSERT_TRUE(run_until([&] {
    const auto& received = server_handlers_[0]->datagrams;
    return !received.empty() && received.back().size() == grown;
  }));
}

TEST_F(QuicTest, WithoutPathMtuDiscoveryTheLimitStaysAt1200BytePackets) {
  ConnectionSettings fixed;
  fixed.path_mtu_discovery = false;
  start_server(fixed);
  Client& client = connect_client(pinned_options(fixed));
  ASSERT_NE(client.connection, nullptr);
  // 1200 - (first byte 1 + connection ID 16 + packet number 4 + tag 16 + type 1 + length 2).
  EXPECT_EQ(client.connection->max_datagram_payload(), 1160u);
  const Bytes largest = pattern(1160);
  ASSERT_TRUE(client.connection->send_datagram(largest).ok());
  ASSERT_TRUE(run_until([&] { return client.handler->datagrams.size() == 1; }));
  EXPECT_EQ(client.handler->datagrams[0], largest);
  run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(client.connection->max_datagram_payload(), 1160u);
}

}  // namespace
}  // namespace torvane::transport::quic::testing
