/*
 * Runs real client and server connections over loopback and checks what the handlers on both sides
 * hear: datagrams, streams, resets and closes. A typical test starts the fixture's server,
 * connects a client, acts on the connection and then waits in run_until for the effect to reach
 * the other end. Values read straight after a call, with no wait between, test what that call does
 * by itself. The server's handler echoes what it receives and obeys a few text commands sent as
 * datagrams, which is how a client makes its peer reset or close.
 */
#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quic_test_support.hpp"

namespace torvane::transport::quic::testing {
namespace {

TEST_F(QuicTest, HandshakeCompletesAndDatagramsEcho) {
  start_server();
  Client& client = connect_client(pinned_options());
  ASSERT_NE(client.connection, nullptr);
  EXPECT_EQ(client.handler->handshakes, 1);
  EXPECT_EQ(client.handler->connection(), client.connection.get());
  EXPECT_FALSE(client.connection->is_closed());
  EXPECT_EQ(client.connection->remote_endpoint(), server_endpoint());

  // The limit is asked of the connection because it depends on the path; the smallest payload, a
  // middling one and exactly the limit must all fit.
  const std::size_t largest = client.connection->max_datagram_payload();
  // A 1200-byte packet minus headers and a 16-byte connection ID, at the very least.
  EXPECT_GE(largest, 1140u);
  std::vector<Bytes> sent{pattern(1), pattern(952, 3), pattern(largest, 5)};
  for (const auto& payload : sent) ASSERT_TRUE(client.connection->send_datagram(payload).ok());
  ASSERT_TRUE(run_until([&] { return client.handler->datagrams.size() == sent.size(); }));
  // Datagrams are unordered in principle; on loopback they arrive as sent.
  EXPECT_EQ(client.handler->datagrams, sent);
  EXPECT_EQ(client.connection->datagram_stats().sent, 3u);
  ASSERT_EQ(server_handlers_.size(), 1u);
  EXPECT_TRUE(server_handlers_[0]->echo_errors.empty());
}

// The limit is inclusive: the test above sends a payload of exactly max_datagram_payload(), and
// one byte more is refused here. The message names both sizes, so they are put together from the
// live value and not written out.
TEST_F(QuicTest, OversizeDatagramIsRefusedWithTheSizes) {
  start_server();
  Client& client = connect_client(pinned_options());
  ASSERT_NE(client.connection, nullptr);
  const std::size_t largest = client.connection->max_datagram_payload();
  auto refused = client.connection->send_datagram(pattern(largest + 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "datagram too large: " + std::to_string(largest + 1) +
                                      " bytes, path allows " + std::to_string(largest));
  const auto empty = client.connection->send_datagram({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text, "empty datagram");
  // A size that no UDP datagram could hold. Only the start of the text is compared, leaving the
  // path's limit open.
  auto huge = client.connection->send_datagram(pattern(70'000));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().text.rfind("datagram too large: 70000 bytes", 0), 0u);

  // The connection is unharmed: the next datagram still goes through.
  ASSERT_TRUE(client.connection->send_datagram(text_bytes("after")).ok());
  ASSERT_TRUE(run_until([&] { return client.handler->datagrams.size() == 1; }));
  // A refused datagram was never taken into the queue, so it must not show up as dropped.
  EXPECT_EQ(client.connection->datagram_stats().dropped, 0u);
}

TEST_F(QuicTest, StreamsCarryBytesBothWaysWithFin) {
  start_server();
  Client& client = connect_client(pinned_options());
  ASSERT_NE(client.connection, nullptr);
  Connection& connection = *client.connection;

  auto bidi = connection.open_bidi_stream();
  ASSERT_TRUE(bidi.ok()) << bidi.error().text;
  // The low two bits of a QUIC stream ID tell who opened it and whether it goes both ways: 0 is
  // the client's first bidirectional stream, 2 its first unidirectional one and 3 the server's
  // first unidirectional one.
  EXPECT_EQ(bidi.value(), 0);
  ASSERT_TRUE(connection.write_stream(*bidi, text_bytes("hello, ")).ok());
  ASSERT_TRUE(connection.write_stream(*bidi, text_bytes("server"), true).ok());
  // The write before this one carried the fin, which ends our side of the stream; later bytes have
  // no place to go and must be refused.
  EXPECT_FALSE(connection.write_stream(*bidi, text_bytes("more")).ok());

  // More than one stream window (256 KiB), so the receiver must hand out credit as it reads.
  const Bytes large = pattern(700'000, 9);
  auto uni = connection.open_uni_stream();
  ASSERT_TRUE(uni.ok());
  EXPECT_EQ(uni.value(), 2);
  ASSERT_TRUE(connection.write_stream(*uni, large, true).ok());

  const std::int64_t server_uni = 3;  // the server's first uni stream carries the answer
  // The two answers travel on separate streams with no order between them, so the wait is for both
  // fins.
  ASSERT_TRUE(run_until([&] {
    auto& streams = client.handler->streams;
    return streams[*bidi].fin && streams[server_uni].fin;
  }));
  EXPECT_EQ(client.handler->streams[*bidi].bytes, text_bytes("hello, server"));
  EXPECT_EQ(client.handler->streams[server_uni].bytes, large);

  // Everything was acknowledged, so nothing is held for resending any more.
  ASSERT_TRUE(run_until([&] { return connection.stream_buffered_bytes(*uni) == 0; }));
  ASSERT_TRUE(run_until([&] { return client.handler->closed_streams.count(*bidi) == 1; }));
  // A stream that ended by fin on both sides closes without an error code; nullopt tells that
  // apart from a close with code 0.
  EXPECT_EQ(client.handler->closed_streams[*bidi], std::nullopt);
}

TEST_F(QuicTest, PeerResetOfAStreamIsReported) {
  start_server();
  Client& client = connect_client(pinned_options());
  ASSERT_NE(client.connection, nullptr);
  ASSERT_TRUE(client.connection->send_datagram(text_bytes("reset")).ok());
  // Datagrams and streams have no order between them, so the command must have arrived before the
  // stream is opened; otherwise the stream's bytes could overtake it and be echoed instead of
  // reset.
  ASSERT_TRUE(run_until(
      [&] { return !server_handlers_.empty() && !server_handlers_[0]->datagrams.empty(); }));
  auto stream = client.connection->open_bidi_stream();
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(client.connection->write_stream(*stream, text_bytes("x")).ok());
  ASSERT_TRUE(run_until([&] { return client.handler->resets.count(*stream) == 1; }));
  EXPECT_EQ(client.handler->resets[*stream], 0x77u);
}

TEST_F(QuicTest, ReceiveOnlyStreamsRefuseWrites) {
  start_server();
  Client& client = connect_client(pinned_options());
  ASSERT_NE(client.connection, nullptr);
  // Stream 3 belongs to the server and is unidirectional, so a client can tell from the ID alone
  // that it may not write, even though the stream does not exist yet. Stream 6 would be the
  // client's own second unidirectional stream, and fails for want of being opened.
  auto refused = client.connection->write_stream(3, text_bytes("x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "stream is receive-only");
  EXPECT_FALSE(client.connection->write_stream(6, text_bytes("x")).ok());  // never opened
}

// Sending into a full queue still reports success; the loss shows in the statistics alone. A
// caller that cares has to ask for the room first, as the next test does.
TEST_F(QuicTest, FloodOfDatagramsQueuesDropsAndNeverBlocks) {
  start_server();
  Client& client = connect_client(pinned_options());
  ASSERT_NE(client.connection, nullptr);
  Connection& connection = *client.connection;
  const Bytes payload = pattern(952);
  constexpr std::uint64_t kCount = 20'000;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(connection.send_datagram(payload).ok()) << i;
  }
  const DatagramStats right_after = connection.datagram_stats();
  EXPECT_EQ(right_after.queued, 1024u);  // the queue's bound
  // Each accepted datagram is in exactly one of the three counts. If none has left yet, 20,000
  // accepted and 1024 queued means 18,976 dropped.
  EXPECT_EQ(right_after.sent + right_after.queued + right_after.dropped, kCount);
  EXPECT_GT(right_after.dropped, 0u);

  ASSERT_TRUE(run_until([&] { return connection.datagram_stats().queued == 0; }));
  const DatagramStats drained = connection.datagram_stats();
  EXPECT_EQ(drained.sent + drained.dropped, kCount);
  // Drops happen while the queue is overfull, not while it drains, so the count must stand still
  // from here on.
  EXPECT_EQ(drained.dropped, right_after.dropped);  // nothing queued was thrown away
  ASSERT_TRUE(run_until(
      [&] { return !server_handlers_.empty() && !server_handlers_[0]->datagrams.empty(); }));
  EXPECT_FALSE(connection.is_closed());

  // Still usable afterwards.
  ASSERT_TRUE(connection.send_datagram(text_bytes("ping")).ok());
  // Echoes of the flood come in ahead of this one, so the test looks at the latest datagram and
  // not at the number received.
  ASSERT_TRUE(run_until([&] {
    const auto& received = client.handler->datagrams;
    return !received.empty() && received.back() == text_bytes("ping");
  }));
}

// A sender that sends no more than datagram_room() says loses nothing in the queue: it fills the
// queue, waits for the report that it drained to the low mark, and goes on.
TEST_F(QuicTest, ASenderWithinTheRoomDropsNothingAndHearsWhenTheQueueHasDrained) {
  start_server();
  ConnectionSettings settings;
  // A queue of 64 with a low mark of 16: the report comes once no more than 16 are waiting, which
  // leaves room for at least 48.
  settings.datagram_queue_count = 64;
  settings.datagram_queue_low_mark = 16;
  Client& client = connect_client(pinned_options(settings));
  ASSERT_NE(client.connection, nullptr);
  Connection& connection = *client.connection;
  EXPECT_EQ(connection.datagram_room(), 64u);

  constexpr std::size_t kTotal = 3000;
  const Bytes payload = pattern(952);
  std::size_t sent = 0;
  std::size_t refills_after_full = 0;
  while (sent < kTotal) {
    const std::size_t room = connection.datagram_room();
    if (room == 0) {
      // Full: only the report from the connection says when to go on.
      const int reports = client.handler->room_reports;
      ASSERT_TRUE(run_until([&] { return client.handler->room_reports > reports; })) << sent;
      EXPECT_GE(connection.datagram_room(), 64u - 16u);
      ++refills_after_full;
      continue;
    }
    // Room is read once per round and used up in full. The second condition ends the last round at
    // kTotal, which is no multiple of 64.
    for (std::size_t i = 0; i < room && sent < kTotal; ++i, ++sent) {
      ASSERT_TRUE(connection.send_datagram(payload).ok());
    }
    if (sent == 64) {
      EXPECT_EQ(connection.datagram_stats().queued, 64u);  // nothing written yet: all queued
    }
  }
  // Guards the test itself: had the queue never filled, the checks on the report would not have
  // run and the rest would prove little.
  EXPECT_GT(refills_after_full, 0u);
  ASSERT_TRUE(run_until([&] { return connection.datagram_stats().queued == 0; }));
  const DatagramStats stats = connection.datagram_stats();
  EXPECT_EQ(stats.dropped, 0u);
  EXPECT_EQ(stats.expired, 0u);
  EXPECT_EQ(stats.sent, kTotal);
  ASSERT_EQ(server_handlers_.size(), 1u);
  EXPECT_TRUE(run_until([&] { return server_handlers_[0]->datagrams.size() >= kTotal; }))
      << server_handlers_[0]->datagrams.size();
}

// A receiver that holds its reading gives its peer no acknowledgements: the peer's window fills
// and what it sends waits in its own queue; released, the receiver reads everything, in order.
TEST_F(QuicTest, AHeldReceiverStopsItsPeerAndLosesNothing) {
  start_server();
  ConnectionSettings settings;
  settings.datagram_max_age = std::chrono::seconds(10);  // the hold, not age, is under test
  Client& client = connect_client(pinned_options(settings));
  ASSERT_NE(client.connection, nullptr);
  ASSERT_EQ(server_handlers_.size(), 1u);
  EchoHandler& server = *server_handlers_[0];
  // Set before the first datagram is sent, so that nothing slips through to the server's handler
  // before the hold.
  server.connection()->hold_receiving(true);

  constexpr std::size_t kTotal = 400;  // far more than an initial window
  // The seed is the index cut to a byte, so payload 256 equals payload 0. Neighbours differ, which
  // is what exposes a swap or a gap when the order is checked below.
  for (std::size_t i = 0; i < kTotal; ++i) {
    ASSERT_TRUE(client.connection->send_datagram(pattern(952, static_cast<std::uint8_t>(i))).ok());
  }
  run_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(server.datagrams.empty());
  const DatagramStats held = client.connection->datagram_stats();
  // More than 200 of the 400 must still be on the sender's side. Without acknowledgements the
  // congestion window stays shut, and the rest waits in the queue, well inside its age limit of
  // ten seconds.
  EXPECT_GT(held.queued, kTotal / 2) << "the peer's window should have filled";

  server.connection()->hold_receiving(false);
  ASSERT_TRUE(run_until([&] { return server.datagrams.size() >= kTotal; }))
      << server.datagrams.size();
  for (std::size_t i = 0; i < kTotal; ++i) {
    ASSERT_EQ(server.datagrams[i], pattern(952, static_cast<std::uint8_t>(i))) << i;
  }
  EXPECT_EQ(client.connection->datagram_stats().dropped, 0u);
  // Packets that arrive during the hold are kept for later; a drop there would be repaired by no
  // one, since QUIC does not resend datagrams.
  EXPECT_EQ(server.connection()->datagram_stats().held_packets_dropped, 0u);
  EXPECT_FALSE(client.connection->is_closed());
}

TEST_F(QuicTest, AClosedConnectionHasNoRoom) {
  start_server();
  Client& client = connect_client(pinned_options());
  ASSERT_NE(client.connection, nullptr);
  EXPECT_GT(client.connection->datagram_room(), 0u);
  client.connection->close(0);
  // Zero room makes a loop that sends what fits stop by itself after a close, with no separate
  // check.
  EXPECT_EQ(client.connection->datagram_room(), 0u);
}

TEST_F(QuicTest, PeerCloseIsReportedWithItsCode) {
  start_server();
  Client& client = connect_client(pinned_options());
  ASSERT_NE(client.connection, nullptr);
  // The digits are read as hexadecimal: "close:1234" comes back as code 0x1234.
  ASSERT_TRUE(client.connection->send_datagram(text_bytes("close:1234")).ok());
  ASSERT_TRUE(run_until([&] { return client.handler->closed.has_value(); }));
  EXPECT_EQ(*client.handler->closed,
            "connection closed by peer (code 0x1234): server says goodbye");
  EXPECT_TRUE(client.connection->is_closed());
  ASSERT_EQ(server_closed_.size(), 1u);
  // The same close reads differently on each side: the server that asked for it hears a local
  // close, the client a close by its peer along with the reason.
  EXPECT_EQ(server_closed_[0], "connection closed locally (code 0x1234)");
  ASSERT_TRUE(run_until([&] { return server_->connection_count() == 0; }));

  auto late = client.connection->send_datagram(text_bytes("late"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text, "connection is closed");
}

TEST_F(QuicTest, LocalCloseReachesTheServer) {
  start_server();
  Client& client = connect_client(pinned_options());
  ASSERT_NE(client.connection, nullptr);
  client.connection->close(0x100, "bye");
  // Checked without waiting: close() marks the connection closed and calls the handler before it
  // returns, so a handler must be ready to be called from inside it.
  EXPECT_TRUE(client.connection->is_closed());
  EXPECT_EQ(client.handler->closed, "connection closed locally (code 0x100)");
  ASSERT_TRUE(run_until([&] { return !server_closed_.empty(); }));
  EXPECT_EQ(server_closed_[0], "connection closed by peer (code 0x100): bye");
  // The count is read after the server has heard of the close, to show that the exchange brings no
  // second report.
  EXPECT_EQ(client.handler->close_calls, 1);
}

TEST_F(QuicTest, DestroyingTheConnectionClosesItSilently) {
  start_server();
  Client& client = connect_client(pinned_options());
  ASSERT_NE(client.connection, nullptr);
  // Destruction still tells the peer, with code 0 and no reason, so the server need not wait for
  // its idle timeout. The handler is left alone because its owner may be taking it down as well.
  client.connection.reset();
  ASSERT_TRUE(run_until([&] { return !server_closed_.empty(); }));
  EXPECT_EQ(server_closed_[0], "connection closed by peer (code 0x0)");
  EXPECT_FALSE(client.handler->closed.has_value());  // a destroyed connection never calls back
}

TEST_F(QuicTest, DestroyingTheServerClosesItsConnections) {
  start_server();
  Client& client = connect_client(pinned_options());
  ASSERT_NE(client.connection, nullptr);
  // The mirror image of the test before: here the clients are told, while the server's own
  // handlers hear nothing.
  server_.reset();
  ASSERT_TRUE(run_until([&] { return client.handler->closed.has_value(); }));
  EXPECT_EQ(*client.handler->closed, "connection closed by peer (code 0x0)");
  EXPECT_TRUE(server_closed_.empty());  // the server calls no handler as it goes
}

TEST_F(QuicTest, IdleConnectionsTimeOut) {
  ConnectionSettings quiet;
  quiet.idle_timeout = std::chrono::milliseconds(300);
  // Zero turns keep-alives off. Both ends get these settings, since a keep-alive from either would
  // reset the idle timer on both.
  quiet.keep_alive = std::chrono::milliseconds(0);
  start_server(quiet);
  Client& client = connect_client(pinned_options(quiet));
  ASSERT_NE(client.connection, nullptr);
  ASSERT_TRUE(run_until([&] { return client.handler->closed.has_value(); }));
  EXPECT_EQ(*client.handler->closed, "idle timeout");
  ASSERT_TRUE(run_until([&] { return !server_closed_.empty(); }));
  EXPECT_EQ(server_closed_[0], "idle timeout");
}

TEST_F(QuicTest, KeepAliveHoldsAnIdleConnectionOpen) {
  ConnectionSettings quiet;
  quiet.idle_timeout = std::chrono::milliseconds(300);
  quiet.keep_alive = std::chrono::milliseconds(0);
  start_server(quiet);
  ConnectionSettings lively = quiet;
  // Only the client sends keep-alives, one every 50 ms against an idle limit of 300 ms. The server
  // stays passive, so the test shows that one active side keeps both open.
  lively.keep_alive = std::chrono::milliseconds(50);
  Client& client = connect_client(pinned_options(lively));
  ASSERT_NE(client.connection, nullptr);
  run_for(std::chrono::milliseconds(1000));  // more than three idle periods
  // The message dereferences an empty optional when all is well, but GoogleTest evaluates what is
  // streamed only after a failure.
  EXPECT_FALSE(client.handler->closed.has_value()) << *client.handler->closed;
  EXPECT_TRUE(server_closed_.empty());
}

TEST_F(QuicTest, ManyClientsAtOnce) {
  start_server();
  constexpr int kClients = 20;
  // Both vectors get their full size up front: the pending connects hold references to the
  // elements, and growing a vector would move them.
  std::vector<RecordingHandler> handlers(kClients);
  std::vector<std::optional<Result<std::unique_ptr<Connection>>>> results(kClients);
  for (int i = 0; i < kClients; ++i) {
    spawn_connect(server_endpoint(), pinned_options(), handlers[i], results[i]);
  }
  // All attempts are started before the first wait, so their handshakes overlap; waiting inside
  // the loop above would connect them one by one.
  ASSERT_TRUE(run_until([&] {
    return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
  }));
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(results[i]->ok()) << i << ": " << results[i]->error().text;
    connections.push_back(std::move(results[i]->value()));
    // Each client sends bytes of its own, so an echo delivered to the wrong connection is caught
    // below.
    ASSERT_TRUE(connections[i]->send_datagram(pattern(100, static_cast<std::uint8_t>(i))).ok());
  }
  EXPECT_EQ(server_->connection_count(), static_cast<std::size_t>(kClients));
  ASSERT_TRUE(run_until([&] {
    for (const auto& handler : handlers) {
      if (handler.datagrams.empty()) return false;
    }
    return true;
  }));
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(handlers[i].datagrams[0], pattern(100, static_cast<std::uint8_t>(i)));
  }
  connections.clear();
  ASSERT_TRUE(run_until([&] { return server_->connection_count() == 0; }));
}

TEST_F(QuicTest, CancellingAConnectAbandonsTheAttempt) {
  // A socket that takes packets and never answers.
  asio::ip::udp::socket silent(io_,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  RecordingHandler handler;
  std::optional<std::size_t> winner;
  using namespace asio::experimental::awaitable_operators;
  std::optional<Result<std::unique_ptr<Connection>>> result;
  // The lambda writes its result into the enclosing scope, because the race reports only which
  // side won. Both lambdas are named variables: a coroutine reaches its captures through the
  // closure object, which must live as long as the coroutine runs.
  auto attempt = [&]() -> asio::awaitable<void> {
    result.emplace(
        co_await connect(io_.get_executor(), silent.local_endpoint(), pinned_options(), handler));
  };
  auto race = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io_, std::chrono::milliseconds(100));
    // The || operator cancels the loser and resumes once both sides have ended. The silent socket
    // never answers, so after 100 ms the timer wins with index 1 and the connect receives the
    // cancellation.
    auto outcome = co_await (attempt() || timer.async_wait(asio::use_awaitable));
    winner = outcome.index();
  };
  asio::co_spawn(io_, race(), asio::detached);
  ASSERT_TRUE(run_until([&] { return winner.has_value(); }));
  EXPECT_EQ(*winner, 1u);
  io_.poll();
  // The abandoned attempt still ended with its own result.
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().text, "connect cancelled");
  // Cancelling counts as a failed connect, not as a closed connection, so the handler stays
  // untouched and the error text is the sole trace.
  EXPECT_EQ(handler.handshakes, 0);
  EXPECT_FALSE(handler.closed.has_value());
}

}  // namespace
}  // namespace torvane::transport::quic::testing
