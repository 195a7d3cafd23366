// Ownership edges: connections dropped from inside their own events, refused by the server's
// factory, turned away by the server's connection bounds, and paths that grow.

#include <algorithm>
#include <array>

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
  // A loopback peer is otherwise sent large packets at once, without probing: this plays a path
  // that has to be probed.
  ConnectionSettings probed;
  probed.loopback_packet_bytes = 0;
  start_server(probed);
  Client& client = connect_client(pinned_options(probed));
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

// Clients whose handshakes never complete: each replays a real client's first Initial from a
// socket of its own and reads nothing after the server's answer.
class ConnectionBoundsTest : public QuicTest {
 protected:
  struct HalfOpen {
    std::unique_ptr<asio::ip::udp::socket> socket;
    Bytes initial;
  };

  HalfOpen half_open_client(const char* from = "127.0.0.1") {
    asio::ip::udp::socket silent(io_, loopback());
    ConnectionSettings short_lived;
    short_lived.handshake_timeout = std::chrono::milliseconds(100);
    RecordingHandler handler;
    std::optional<Result<std::unique_ptr<Connection>>> result;
    spawn_connect(silent.local_endpoint(), pinned_options(short_lived), handler, result);
    Bytes initial(1500);
    std::size_t size = 0;
    silent.async_receive(asio::buffer(initial), [&](std::error_code, std::size_t n) { size = n; });
    EXPECT_TRUE(run_until([&] { return size > 0; }));
    // The attempt refers to the handler until it has given up.
    EXPECT_TRUE(run_until([&] { return result.has_value(); }));
    initial.resize(size);
    return {std::make_unique<asio::ip::udp::socket>(
                io_, asio::ip::udp::endpoint(asio::ip::make_address(from), 0)),
            std::move(initial)};
  }

  void send_initial(HalfOpen& client) {
    client.socket->send_to(asio::buffer(client.initial), server_endpoint());
  }

  // Whether the server answers the client's Initial within `wait`.
  bool answered(HalfOpen& client, std::chrono::milliseconds wait) {
    return first_answer(client, wait).has_value();
  }

  // The first byte of the server's answer to the client's Initial, if one comes within `wait`.
  std::optional<std::uint8_t> first_answer(HalfOpen& client, std::chrono::milliseconds wait) {
    send_initial(client);
    std::array<std::uint8_t, 1500> answer{};
    bool received = false;
    client.socket->async_receive(asio::buffer(answer), [&](std::error_code error, std::size_t n) {
      received = !error && n > 0;
    });
    run_for(wait);
    client.socket->cancel();
    io_.poll();
    if (!received) return std::nullopt;
    return answer[0];
  }

  // QUIC v1 long header packet types, in bits 4 and 5 of the first byte.
  static bool is_retry(std::uint8_t first_byte) { return (first_byte & 0xb0) == 0xb0; }

  static asio::ip::udp::endpoint loopback() { return {asio::ip::make_address("127.0.0.1"), 0}; }
};

TEST_F(ConnectionBoundsTest, HandshakesBeyondTheBoundGetNoAnswerUntilOneEnds) {
  ConnectionSettings bounded;
  bounded.max_handshaking_connections = 2;
  bounded.handshake_timeout = std::chrono::milliseconds(1000);
  start_server(bounded);
  // Completed handshakes leave the bound: more clients than it allows come in one after another.
  for (int i = 0; i < 3; ++i) ASSERT_NE(connect_client(pinned_options()).connection, nullptr);
  EXPECT_EQ(server_->dropped_initials(), 0u);

  HalfOpen first = half_open_client(), second = half_open_client(), third = half_open_client();
  ASSERT_TRUE(answered(first, std::chrono::milliseconds(300)));
  ASSERT_TRUE(answered(second, std::chrono::milliseconds(300)));
  EXPECT_FALSE(answered(third, std::chrono::milliseconds(300)));
  EXPECT_EQ(server_->connection_count(), 5u);
  EXPECT_GE(server_->dropped_initials(), 1u);

  // The two half-open handshakes time out and free their places.
  ASSERT_TRUE(run_until([&] { return server_->connection_count() == 3; }));
  EXPECT_TRUE(answered(third, std::chrono::milliseconds(300)));
  // The three established clients were never disturbed.
  for (Client& client : clients_) {
    ASSERT_TRUE(client.connection->send_datagram(text_bytes("still here")).ok());
  }
  ASSERT_TRUE(run_until([&] {
    return std::all_of(clients_.begin(), clients_.end(),
                       [](const Client& c) { return c.handler->datagrams.size() == 1; });
  }));
}

TEST_F(ConnectionBoundsTest, ConnectionsBeyondTheBoundGetNoAnswerUntilOneCloses) {
  ConnectionSettings bounded;
  bounded.max_connections = 2;
  start_server(bounded);
  ASSERT_NE(connect_client(pinned_options()).connection, nullptr);
  ASSERT_NE(connect_client(pinned_options()).connection, nullptr);

  ConnectionSettings impatient;
  impatient.handshake_timeout = std::chrono::milliseconds(300);
  RecordingHandler turned_away;
  auto refused = connect_to(server_endpoint(), pinned_options(impatient), turned_away);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "handshake timed out");
  EXPECT_GE(server_->dropped_initials(), 1u);
  EXPECT_EQ(server_->connection_count(), 2u);

  clients_.front().connection.reset();
  ASSERT_TRUE(run_until([&] { return server_->connection_count() == 1; }));
  ASSERT_NE(connect_client(pinned_options()).connection, nullptr);
  EXPECT_EQ(server_->connection_count(), 2u);
}

TEST_F(ConnectionBoundsTest, UnderPressureInitialsGetARetryAndHoldNoPlace) {
  ConnectionSettings guarded;
  guarded.retry_threshold = 0;  // every new client is asked
  start_server(guarded);
  HalfOpen silent = half_open_client();
  const auto answer = first_answer(silent, std::chrono::milliseconds(500));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(is_retry(*answer)) << std::hex << int{*answer};
  EXPECT_EQ(server_->connection_count(), 0u);
  EXPECT_GE(server_->retries_sent(), 1u);

  // A real client takes the Retry, comes back with its token and gets in.
  const auto retries_before = server_->retries_sent();
  Client& client = connect_client(pinned_options());
  ASSERT_NE(client.connection, nullptr);
  EXPECT_EQ(server_->retries_sent(), retries_before + 1);
  ASSERT_TRUE(client.connection->send_datagram(text_bytes("validated")).ok());
  ASSERT_TRUE(run_until([&] { return client.handler->datagrams.size() == 1; }));
  EXPECT_EQ(server_->invalid_retry_tokens(), 0u);
}

TEST_F(ConnectionBoundsTest, OneAddressHoldsNoMoreHandshakesThanItsBound) {
  ConnectionSettings bounded;
  bounded.max_handshakes_per_source = 2;
  bounded.handshake_timeout = std::chrono::milliseconds(5000);  // outlasts the whole test
  start_server(bounded);
  HalfOpen first = half_open_client(), second = half_open_client(), third = half_open_client();
  ASSERT_TRUE(answered(first, std::chrono::milliseconds(300)));
  ASSERT_TRUE(answered(second, std::chrono::milliseconds(300)));
  EXPECT_FALSE(answered(third, std::chrono::milliseconds(300)));
  // Another address is not held back by the first one's handshakes.
  HalfOpen elsewhere = half_open_client("127.0.0.2");
  EXPECT_TRUE(answered(elsewhere, std::chrono::milliseconds(300)));
  EXPECT_EQ(server_->connection_count(), 3u);
}

TEST_F(ConnectionBoundsTest, AnAddressOverItsConnectionBoundIsRefusedOnceValidated) {
  ConnectionSettings bounded;
  bounded.max_connections_per_source = 2;
  bounded.retry_threshold = 1000;  // no pressure: only the bound asks for a Retry
  start_server(bounded);
  ASSERT_NE(connect_client(pinned_options()).connection, nullptr);
  ASSERT_NE(connect_client(pinned_options()).connection, nullptr);
  EXPECT_EQ(server_->retries_sent(), 0u);

  RecordingHandler turned_away;
  auto refused = connect_to(server_endpoint(), pinned_options(), turned_away);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text, "handshake timed out");
  EXPECT_EQ(server_->retries_sent(), 1u);
  EXPECT_EQ(server_->refused_over_source_bound(), 1u);
  EXPECT_EQ(server_->connection_count(), 2u);

  // A place freed is a place for that address again.
  clients_.front().connection.reset();
  ASSERT_TRUE(run_until([&] { return server_->connection_count() == 1; }));
  ASSERT_NE(connect_client(pinned_options()).connection, nullptr);
}

// A Retry token names the address it was sent to: the client's second Initial, carried to the
// server from another address, is refused with INVALID_TOKEN and holds no place; from the
// client's own address it starts the connection.
TEST_F(ConnectionBoundsTest, ARetryTokenValidatesOnlyTheAddressItWasSentTo) {
  ConnectionSettings guarded;
  guarded.retry_threshold = 0;
  start_server(guarded);
  // The client talks to `relay`, which passes its packets on to the server and back.
  asio::ip::udp::socket relay(io_, loopback());
  asio::ip::udp::socket elsewhere(io_, {asio::ip::make_address("127.0.0.2"), 0});
  RecordingHandler handler;
  std::optional<Result<std::unique_ptr<Connection>>> result;
  ConnectionSettings brief;  // the attempt only has to last until its second Initial
  brief.handshake_timeout = std::chrono::milliseconds(1500);
  spawn_connect(relay.local_endpoint(), pinned_options(brief), handler, result);
  const auto receive = [&](asio::ip::udp::socket& socket, asio::ip::udp::endpoint& from) {
    Bytes packet(1500);
    std::size_t size = 0;
    socket.async_receive_from(asio::buffer(packet), from,
                              [&](std::error_code error, std::size_t n) { size = error ? 0 : n; });
    EXPECT_TRUE(run_until([&] { return size > 0; }));
    socket.cancel();
    io_.poll();
    packet.resize(size);
    return packet;
  };
  asio::ip::udp::endpoint client, server;
  const Bytes first = receive(relay, client);
  relay.send_to(asio::buffer(first), server_endpoint());
  const Bytes retry = receive(relay, server);
  ASSERT_FALSE(retry.empty());
  ASSERT_TRUE(is_retry(retry[0]));
  relay.send_to(asio::buffer(retry), client);
  const Bytes second = receive(relay, client);  // the Initial carrying the token

  elsewhere.send_to(asio::buffer(second), server_endpoint());
  asio::ip::udp::endpoint from;
  const Bytes refusal = receive(elsewhere, from);
  ASSERT_FALSE(refusal.empty());
  EXPECT_EQ(refusal[0] & 0xb0, 0x80) << "an Initial (CONNECTION_CLOSE), not another Retry";
  EXPECT_EQ(server_->invalid_retry_tokens(), 1u);
  EXPECT_EQ(server_->connection_count(), 0u);

  relay.send_to(asio::buffer(second), server_endpoint());
  ASSERT_TRUE(run_until([&] { return server_->connection_count() == 1; }));
  EXPECT_EQ(server_->invalid_retry_tokens(), 1u);
  // The attempt refers to the handler until it has given up.
  EXPECT_TRUE(run_until([&] { return result.has_value(); }));
}

}  // namespace
}  // namespace torvane::transport::quic::testing
