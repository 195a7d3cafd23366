// The server's answers to packets for connections it does not know: a stateless reset the
// client of a previous run recognises, sized and rate-limited so that it can never amplify or
// loop; and, end to end, a server started again with the same secret ends its predecessor's
// connections at once.

#include <algorithm>
#include <array>
#include <optional>

#include "quic_test_support.hpp"
#include "transport/quic/stateless_reset.hpp"
#include "udp_forwarder.hpp"

namespace torvane::transport::quic::testing {
namespace {

StatelessResetSecret secret_filled_with(std::uint8_t value) {
  StatelessResetSecret secret;
  secret.fill(value);
  return secret;
}

class StatelessResetServerTest : public QuicTest {
 protected:
  static asio::ip::udp::endpoint loopback() { return {asio::ip::make_address("127.0.0.1"), 0}; }

  // A short-header packet of `size` bytes to a 16-byte connection ID the server never issued.
  static Bytes stray_packet(std::size_t size, const Bytes& id) {
    Bytes packet = pattern(size, 3);
    packet[0] = 0x40;  // short header, fixed bit
    std::copy(id.begin(), id.end(), packet.begin() + 1);
    return packet;
  }

  // The answers that arrive on the socket: once `expected` have come (within a generous bound),
  // and whatever else follows within `quiet`.
  std::vector<Bytes> answers(asio::ip::udp::socket& socket, std::size_t expected,
                             std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) {
    std::vector<Bytes> received;
    std::array<std::uint8_t, 1500> buffer{};
    std::function<void()> read = [&] {
      socket.async_receive(asio::buffer(buffer), [&](std::error_code error, std::size_t size) {
        if (error) return;
        received.emplace_back(buffer.begin(), buffer.begin() + size);
        read();
      });
    };
    read();
    run_until([&] { return received.size() >= expected; }, std::chrono::seconds(5));
    run_for(quiet);
    socket.cancel();
    io_.poll();
    return received;
  }

  Bytes id_ = pattern(16, 9);
};

TEST_F(StatelessResetServerTest, AStrayShortHeaderPacketIsAnsweredWithTheTokenOfItsId) {
  ConnectionSettings settings;
  settings.stateless_reset_secret = secret_filled_with(4);
  start_server(settings);
  asio::ip::udp::socket peer(io_, loopback());
  const auto token = stateless_reset_token(*settings.stateless_reset_secret, id_);

  // size sent -> size of the answer (0: none)
  const std::vector<std::pair<std::size_t, std::size_t>> cases{
      {1200, kLargestStatelessResetSize}, {44, 43}, {37, 36}, {36, 0}, {25, 0}};
  for (const auto& [sent, expected] : cases) {
    peer.send_to(asio::buffer(stray_packet(sent, id_)), server_endpoint());
    const auto got = answers(peer, expected ? 1 : 0);
    if (expected == 0) {
      EXPECT_TRUE(got.empty()) << "a " << sent << "-byte packet got an answer";
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << "for a " << sent << "-byte packet";
    EXPECT_EQ(got[0].size(), expected);
    EXPECT_EQ(got[0][0] & 0x80, 0);
    EXPECT_TRUE(std::equal(token.begin(), token.end(), got[0].end() - token.size()));
  }
  EXPECT_EQ(server_->stateless_resets_sent(), 3u);
}

TEST_F(StatelessResetServerTest, ALongHeaderPacketForAnUnknownConnectionGetsNoReset) {
  start_server();
  asio::ip::udp::socket peer(io_, loopback());
  Bytes handshake = pattern(1200, 5);
  // A Handshake packet of QUIC v1: long header, type 2.
  const std::array<std::uint8_t, 6> head{0xe0, 0x00, 0x00, 0x00, 0x01, 0x10};
  std::copy(head.begin(), head.end(), handshake.begin());
  peer.send_to(asio::buffer(handshake), server_endpoint());
  EXPECT_TRUE(answers(peer, 0, std::chrono::milliseconds(200)).empty());
  EXPECT_EQ(server_->stateless_resets_sent(), 0u);
}

TEST_F(StatelessResetServerTest, ResetsBeyondTheRateAreWithheldAndCounted) {
  ConnectionSettings settings;
  settings.stateless_resets_per_second = 5;
  start_server(settings);
  asio::ip::udp::socket peer(io_, loopback());
  constexpr int kSent = 60;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kSent; ++i) {
    peer.send_to(asio::buffer(stray_packet(200, pattern(16, static_cast<std::uint8_t>(i)))),
                 server_endpoint());
  }
  ASSERT_TRUE(run_until([&] {
    return server_->stateless_resets_sent() + server_->stateless_resets_withheld() == kSent;
  }));
  const auto got = answers(peer, server_->stateless_resets_sent());
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The burst of 5, and what the rate adds while the test ran.
  const auto allowed = static_cast<std::size_t>(5 + 5 * elapsed + 1);
  EXPECT_GE(got.size(), 5u);
  EXPECT_LE(got.size(), allowed);
  EXPECT_EQ(server_->stateless_resets_sent(), got.size());
  EXPECT_GE(server_->stateless_resets_withheld(), kSent - allowed);
}

// The server goes away without a word (its CONNECTION_CLOSE is lost, as when it crashes) and
// another takes its place.
class RestartedServerTest : public StatelessResetServerTest {
 protected:
  void connect_through_forwarder(const ConnectionSettings& settings) {
    start_server(settings);
    forwarder_.point_at(server_endpoint());
    client_ = &connect_client_to(forwarder_.endpoint());
    ASSERT_NE(client_->connection, nullptr);
    ASSERT_TRUE(client_->connection->send_datagram(text_bytes("before")).ok());
    ASSERT_TRUE(run_until([&] { return client_->handler->datagrams.size() == 1; }));
  }

  void restart_server(const ConnectionSettings& settings) {
    forwarder_.drop_from_server(true);
    server_.reset();
    io_.poll();
    start_server(settings);
    forwarder_.drop_from_server(false);
    forwarder_.point_at(server_endpoint());
  }

  Client& connect_client_to(asio::ip::udp::endpoint remote) {
    auto handler = std::make_unique<RecordingHandler>();
    auto connection = connect_to(remote, pinned_options(), *handler);
    EXPECT_TRUE(connection.ok()) << connection.error().text;
    clients_.push_back(
        Client{std::move(handler), connection.ok() ? std::move(connection.value()) : nullptr});
    return clients_.back();
  }

  Forwarder forwarder_{io_};
  Client* client_ = nullptr;
};

TEST_F(RestartedServerTest, WithTheSameSecretTheClientIsResetAtOnce) {
  ConnectionSettings settings;
  settings.stateless_reset_secret = secret_filled_with(6);
  ASSERT_NO_FATAL_FAILURE(connect_through_forwarder(settings));
  restart_server(settings);

  ASSERT_TRUE(client_->connection->send_datagram(text_bytes("after")).ok());
  ASSERT_TRUE(
      run_until([&] { return client_->handler->closed.has_value(); }, std::chrono::seconds(5)));
  EXPECT_EQ(*client_->handler->closed, "connection reset by peer (stateless reset)");
  EXPECT_GE(server_->stateless_resets_sent(), 1u);
}

TEST_F(RestartedServerTest, WithAnotherSecretTheResetMeansNothingToTheClient) {
  ConnectionSettings settings;
  settings.stateless_reset_secret = secret_filled_with(6);
  ASSERT_NO_FATAL_FAILURE(connect_through_forwarder(settings));
  settings.stateless_reset_secret = secret_filled_with(7);
  restart_server(settings);

  ASSERT_TRUE(client_->connection->send_datagram(text_bytes("after")).ok());
  ASSERT_TRUE(run_until([&] { return server_->stateless_resets_sent() >= 1; }));
  run_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(client_->handler->closed.has_value()) << *client_->handler->closed;
}

}  // namespace
}  // namespace torvane::transport::quic::testing
