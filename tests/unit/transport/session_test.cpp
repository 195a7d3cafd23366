// The client through the network factory against our server: sessions, datagrams, and every way a
// connect fails or a session ends, as the session layer sees them.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>

#include "transport_test_support.hpp"

namespace torvane::transport::testing {
namespace {

// The size an over-size refusal names as the largest that fits.
std::size_t allowed_size(const std::string& refusal) {
  // Parses the digits after the last marker: "path allows 1131" gives 1131. Text without the
  // marker gives 0, which then fails the caller's lower bound instead of throwing here.
  const std::string marker = "path allows ";
  const auto at = refusal.rfind(marker);
  return at == std::string::npos ? 0 : std::stoul(refusal.substr(at + marker.size()));
}

TEST_F(TransportTest, SessionCarriesDatagramsBothWays) {
  sessions_.echo = true;
  start_server();
  Connection* connection = connect(pinned(), url("/relay?room=1"));
  ASSERT_NE(connection, nullptr);
  // The client's connect returning does not prove that the test has recorded the server's side
  // yet, so the loop runs until it has; opened[0] is read below and must exist by then.
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));

  const std::vector<Bytes> sent{pattern(1), pattern(951, 3), pattern(1100, 5)};
  for (const Bytes& payload : sent) {
    auto accepted = connection->send_datagram(payload);
    ASSERT_TRUE(accepted.ok()) << accepted.error().text;
  }
  // All three are sent before the first is taken, so this loop checks their order as well as their
  // bytes.
  for (const Bytes& payload : sent) {
    auto received = receive(*connection);
    ASSERT_TRUE(received.has_value());
    ASSERT_TRUE(received->ok()) << received->error().text;
    EXPECT_EQ(received->value(), payload);
  }
  const SessionId id = sessions_.opened[0];
  // No further wait is needed: the echoes have come back, so the server must have seen all three
  // payloads.
  EXPECT_EQ(sessions_.datagrams[id], sent);
  EXPECT_TRUE(sessions_.echo_errors.empty());
  EXPECT_EQ(sessions_.peers[id].address(), asio::ip::make_address("127.0.0.1"));
  // Three were sent and three taken; anything still waiting would be a duplicate or a stray
  // datagram.
  EXPECT_FALSE(connection->has_received());
}

// The paths that spare a copy carry the same bytes: a client buffer with headroom for the prefix
// (and one with too little, which is copied), the relay's shared datagrams (a head of their own in
// front of bytes two datagrams share), and a batch take at the client.
TEST_F(TransportTest, HeadroomSharedAndBatchedDatagramsCarryTheSameBytes) {
  start_server();
  Connection* connection = connect(pinned(), url());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));
  const SessionId id = sessions_.opened[0];

  const Bytes payload = pattern(900, 4);
  // Each round builds filler of the given length followed by the 900 payload bytes, and passes
  // that length as the payload's offset. The 0xee filler must not show up at the server, so both
  // rounds have to deliver the same 900 bytes. The buffer is moved away, hence a new one each
  // time.
  for (const std::size_t headroom : {kDatagramHeadroom, std::size_t{0}}) {
    Bytes buffer(headroom, 0xee);
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    ASSERT_TRUE(connection->send_datagram(std::move(buffer), headroom).ok());
  }
  ASSERT_TRUE(run_until([&] { return sessions_.datagrams[id].size() == 2; }));
  EXPECT_EQ(sessions_.datagrams[id], (std::vector<Bytes>{payload, payload}));

  auto shared = std::make_shared<const Bytes>(pattern(1000, 1));
  const std::span<const std::uint8_t> all(*shared);
  // The two heads differ only in their fourth byte, so a head put in front of the wrong part would
  // show in the comparison.
  const Bytes head_a = {0x02, 0x00, 0x07, 0x00, 0x02};
  const Bytes head_b = {0x02, 0x00, 0x07, 0x01, 0x02};
  // The 1000 shared bytes are split at 600: the first datagram is 5 + 600 = 605 bytes, the second
  // 5 + 400 = 405. The spans only point into the vector, so its shared pointer goes along with
  // them.
  ASSERT_TRUE(server_->send_shared_datagram(id, head_a, shared, all.first(600)).ok());
  ASSERT_TRUE(server_->send_shared_datagram(id, head_b, shared, all.subspan(600)).ok());
  std::vector<Datagram> received;
  // The predicate may run before anything has arrived, so a take that finds nothing must also
  // report ok.
  ASSERT_TRUE(run_until([&] {
    EXPECT_TRUE(connection->take_received_batch(16, received).ok());
    return received.size() >= 2;
  }));
  Bytes expected_a = head_a, expected_b = head_b;
  expected_a.insert(expected_a.end(), shared->begin(), shared->begin() + 600);
  expected_b.insert(expected_b.end(), shared->begin() + 600, shared->end());
  EXPECT_EQ(received, (std::vector<Datagram>{expected_a, expected_b}));
}

TEST_F(TransportTest, Ipv6LiteralConnects) {
  sessions_.echo = true;
  start_server("/relay", {}, "::1");
  // An IPv6 literal needs brackets in a URL, to keep its colons apart from the one before the
  // port. The port is read from the running server.
  const std::string target =
      "https://[::1]:" + std::to_string(server_->local_endpoint().port()) + "/relay";
  Connection* connection = connect(pinned(), target);
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->send_datagram(text_bytes("six")).ok());
  auto echoed = receive(*connection);
  ASSERT_TRUE(echoed && echoed->ok());
  EXPECT_EQ(echoed->value(), text_bytes("six"));
  // Indexing opened[0] needs no wait here, since the echo already proves that the server opened
  // the session.
  EXPECT_EQ(sessions_.peers[sessions_.opened[0]].address(), asio::ip::make_address("::1"));
}

TEST_F(TransportTest, LargestDatagramFitsAndOneMoreIsRefusedAtOnce) {
  sessions_.echo = true;
  start_server();
  Connection* connection = connect(pinned(), url());
  ASSERT_NE(connection, nullptr);

  // 70000 bytes is more than a UDP datagram can hold at all (its length field ends at 65535), so
  // the refusal is certain and its text yields the current limit.
  auto huge = connection->send_datagram(pattern(70'000));
  ASSERT_FALSE(huge.ok());
  const std::size_t largest = allowed_size(huge.error().text);
  EXPECT_EQ(huge.error().text,
            "datagram too large: 70000 bytes, path allows " + std::to_string(largest));
  // A 1200-byte packet carries at least this much after QUIC and the one-byte session prefix.
  EXPECT_GE(largest, 1100u);

  // Together with the send below this pins the limit from both sides: if the refusal named 1131,
  // then 1132 must be refused and 1131 must pass.
  auto one_more = connection->send_datagram(pattern(largest + 1));
  ASSERT_FALSE(one_more.ok());
  EXPECT_EQ(one_more.error().text, "datagram too large: " + std::to_string(largest + 1) +
                                       " bytes, path allows " + std::to_string(largest));

  const Bytes fits = pattern(largest, 9);
  ASSERT_TRUE(connection->send_datagram(fits).ok());
  // The echo makes the largest payload cross the path in both directions, so the server's own
  // limit must admit it too.
  auto echoed = receive(*connection);
  ASSERT_TRUE(echoed && echoed->ok()) << (echoed ? echoed->error().text : "no answer");
  EXPECT_EQ(echoed->value(), fits);
  // The streamed message is evaluated only when the check fails, and then the list is not empty,
  // so front() is valid.
  EXPECT_TRUE(sessions_.echo_errors.empty()) << sessions_.echo_errors.front();
}

TEST_F(TransportTest, TwentyThousandDatagramsAtOnceNeverBlockAndTheSessionSurvives) {
  start_server();
  Connection* connection = connect(pinned(), url());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));
  const SessionId id = sessions_.opened[0];

  // The loop is not run between sends, so about 19 MB is offered in one go. An ok result means
  // accepted, not delivered. The seed wraps at 256, so datagram 256 carries the same bytes as
  // datagram 0.
  for (int i = 0; i < 20'000; ++i) {
    auto accepted = connection->send_datagram(pattern(951, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(accepted.ok()) << i << ": " << accepted.error().text;
  }
  // Beyond the send queue they are dropped, as a full UDP buffer would, and what waited there
  // longer than the stale bound (a slow build takes that long to queue them) is dropped too.
  run_for(std::chrono::milliseconds(200));
  // Forgets what got through from the burst, so that the search below looks only at later
  // arrivals.
  sessions_.datagrams[id].clear();
  const Bytes marker = text_bytes("still here");
  // A single marker could be dropped like any datagram, so every attempt sends another and gives
  // it 20 ms. Several may arrive, which is why the check searches for one instead of comparing the
  // whole list.
  ASSERT_TRUE(run_until([&] {
    (void)connection->send_datagram(marker);
    run_for(std::chrono::milliseconds(20));
    const auto& seen = sessions_.datagrams[id];
    return std::find(seen.begin(), seen.end(), marker) != seen.end();
  }));
  ASSERT_TRUE(server_->send_datagram(id, marker).ok());
  auto received = receive(*connection);
  ASSERT_TRUE(received && received->ok());
  EXPECT_EQ(received->value(), marker);
  // No close was reported for this session, so the burst cost datagrams but not the session.
  EXPECT_TRUE(sessions_.closed[id].empty());
}

TEST_F(TransportTest, ManyDatagramsFromTheRelayComeOutInOrder) {
  start_server();
  Connection* connection = connect(pinned(), url());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));
  const SessionId id = sessions_.opened[0];
  // Fewer than the server's send queue holds, so none is dropped on the way.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(server_->send_datagram(id, pattern(200, static_cast<std::uint8_t>(i))).ok());
  }
  for (int i = 0; i < 500; ++i) {
    auto received = receive(*connection);
    ASSERT_TRUE(received && received->ok()) << i;
    // Seeds repeat after 256 datagrams, but neighbours always have different ones.
    EXPECT_EQ(received->value(), pattern(200, static_cast<std::uint8_t>(i))) << i;
  }
}

TEST_F(TransportTest, AbandonedWaitsLoseNothing) {
  start_server();
  Connection* connection = connect(pinned(), url());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));
  const SessionId id = sessions_.opened[0];

  // Starts a wait and abandons it in the same turn of the loop; the datagram sent meanwhile
  // may or may not have arrived yet.
  auto abandoned_wait = [&](std::uint8_t value) {
    // The completion handler holds references to these locals, so the lambda must not return
    // before the handler has run; the wait on finished at the end sees to that.
    asio::cancellation_signal signal;
    bool finished = false;
    asio::co_spawn(
        io_, connection->wait_received(),
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { finished = true; }));
    ASSERT_TRUE(server_->send_datagram(id, Bytes{value}).ok());
    // Runs only what is ready, without blocking: enough to start the wait, and perhaps to finish
    // it if the datagram is already there.
    io_.poll();
    signal.emit(asio::cancellation_type::terminal);
    // Emitting only requests the cancellation; the handler still has to run on the loop.
    ASSERT_TRUE(run_until([&] { return finished; }));
  };

  {
    // First the plain case, with no datagram sent: cancelling must wake a sleeping wait and must
    // not leave anything behind that looks like a received datagram.
    asio::cancellation_signal signal;
    bool finished = false;
    asio::co_spawn(
        io_, connection->wait_received(),
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { finished = true; }));
    io_.poll();
    EXPECT_FALSE(finished);  // nothing to hand out: the wait sleeps
    signal.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until([&] { return finished; }));
    EXPECT_FALSE(connection->has_received());
  }
  for (std::uint8_t i = 0; i < 30; ++i) abandoned_wait(i);
  // The abandoned waits took nothing, so all thirty values, 0 to 29, are still queued in sending
  // order.
  for (std::uint8_t i = 0; i < 30; ++i) {
    auto received = receive(*connection);
    ASSERT_TRUE(received && received->ok()) << int(i);
    EXPECT_EQ(received->value(), Bytes{i});
  }
}

TEST_F(TransportTest, ConnectFailuresAreReadable) {
  start_server();
  // XOR with 0xff flips every bit of the first byte, so the altered pin cannot equal the right
  // one, whatever the certificate's hash is.
  auto wrong_pin = pinned();
  (*wrong_pin.pinned_sha256)[0] ^= 0xff;
  EXPECT_EQ(connect_error(endpoint(wrong_pin), url()), "certificate hash mismatch");
  EXPECT_EQ(connect_error(endpoint(pinned()), url("/elsewhere")), "relay answered status 404");
  EXPECT_EQ(connect_error(endpoint(pinned()), "http://127.0.0.1/"),
            "invalid URL http://127.0.0.1/: scheme must be https");
  // The system trust store knows nothing of a self-signed certificate.
  EXPECT_EQ(connect_error(endpoint(ClientConfig{}), url()),
            "The certificate is NOT trusted. The certificate issuer is unknown.");
  // None of the failed attempts above may have reached the session layer.
  EXPECT_TRUE(sessions_.opened.empty());
}

TEST_F(TransportTest, UnresolvableHostIsACannotResolveError) {
  // The .invalid top-level domain is reserved and never resolves in the public DNS.
  const std::string error = connect_error(endpoint(pinned()), "https://nonexistent.invalid/");
  // rfind with position 0 can match only at the start, so this is a prefix check. The rest comes
  // from the resolver and differs between platforms.
  EXPECT_EQ(error.rfind("cannot resolve nonexistent.invalid: ", 0), 0u) << error;
}

TEST_F(TransportTest, ClosedPortIsRefused) {
  // Binding to port 0 makes the system pick a free port. It is read before the close, after which
  // the probe no longer listens there.
  asio::ip::udp::socket probe(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();
  EXPECT_EQ(connect_error(endpoint(pinned()), "https://127.0.0.1:" + std::to_string(port) + "/"),
            "connection refused");
}

TEST_F(TransportTest, RelayCloseReachesTheClientWithCodeAndReason) {
  start_server();
  Connection* connection = connect(pinned(), url());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));
  const SessionId id = sessions_.opened[0];
  ASSERT_TRUE(server_->send_datagram(id, text_bytes("last")).ok());
  // The datagram must be at the client before the close is sent; one still in flight could be lost
  // or overtaken, and the order checked below would depend on timing.
  ASSERT_TRUE(run_until([&] { return connection->has_received(); }));
  server_->close_session(id, 7, "heartbeat timeout");
  // Reported at once, exactly once; the id is gone.
  EXPECT_EQ(sessions_.closed[id],
            std::vector<std::string>{"session closed by the relay (code 7: heartbeat timeout)"});
  EXPECT_FALSE(server_->send_datagram(id, text_bytes("x")).ok());

  // A datagram received before the end still comes out first.
  auto first = receive(*connection);
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(first->value(), text_bytes("last"));
  auto ended = receive(*connection);
  ASSERT_TRUE(ended && !ended->ok());
  EXPECT_EQ(ended->error().text, "relay closed the session (code 7: heartbeat timeout)");
  // The end stays the answer, and sending says so too.
  EXPECT_TRUE(connection->has_received());
  EXPECT_EQ(connection->take_received().error().text, ended->error().text);
  EXPECT_EQ(connection->send_datagram(text_bytes("x")).error().text, ended->error().text);

  // Releasing the client after the relay's close must not report the end a second time; the 50 ms
  // give a late report the chance to appear.
  connections_.clear();
  run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sessions_.closed[id].size(), 1u);
}

TEST_F(TransportTest, ClientReleaseClosesTheSessionWithTheCapsule) {
  start_server();
  Connection* connection = connect(pinned(), url());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));
  // Destroys the client's connection, so the raw pointer from connect must not be used from here
  // on.
  connections_.clear();
  const SessionId id = sessions_.opened[0];
  ASSERT_TRUE(run_until([&] { return !sessions_.closed[id].empty(); }));
  // The text tells a deliberate close by the client from a timeout or a lost connection.
  EXPECT_EQ(sessions_.closed[id], std::vector<std::string>{"client closed the session"});
}

TEST_F(TransportTest, DestroyingTheEndpointEndsItsSessions) {
  start_server();
  Connection* connection = connect(pinned(), url());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));
  // Only the endpoint goes; the connection object stays and must still answer calls. The end is
  // checked without running the loop in between, so it has to be in place when the destructor
  // returns.
  endpoints_.clear();
  ASSERT_TRUE(connection->has_received());
  EXPECT_EQ(connection->take_received().error().text, "session closed");
  EXPECT_FALSE(connection->send_datagram(text_bytes("x")).ok());
  // The server learns of the end only over the wire, so here the loop has to run.
  ASSERT_TRUE(run_until([&] { return !sessions_.closed[sessions_.opened[0]].empty(); }));
}

TEST_F(TransportTest, ServerGoneEndsTheSession) {
  start_server();
  Connection* connection = connect(pinned(), url());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));
  server_.reset();
  auto ended = receive(*connection);
  ASSERT_TRUE(ended && !ended->ok());
  EXPECT_EQ(ended->error().text, "connection closed by peer (code 0x0)");
  EXPECT_TRUE(sessions_.closed.empty());  // a destroyed server reports nothing
}

TEST_F(TransportTest, QuietSessionEndsByIdleTimeout) {
  // Keep-alives are turned off at both ends, because those of either one would keep the session
  // from going idle.
  quic::ConnectionSettings settings;
  settings.keep_alive = std::chrono::milliseconds(0);
  start_server("/relay", settings);
  ClientConfig config = pinned();
  config.keep_alive = std::chrono::milliseconds(0);
  // Set at the client alone: QUIC applies the smaller of the two ends' idle limits, so the server
  // gives up as well.
  config.idle_timeout = std::chrono::milliseconds(300);
  Connection* connection = connect(config, url());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));
  // Without keep-alives nothing crosses the wire, so both ends give up.
  const SessionId id = sessions_.opened[0];
  auto ended = receive(*connection, std::chrono::seconds(5));
  ASSERT_TRUE(ended && !ended->ok());
  EXPECT_EQ(ended->error().text, "idle timeout");
  ASSERT_TRUE(run_until([&] { return !sessions_.closed[id].empty(); }));
  EXPECT_EQ(sessions_.closed[id], std::vector<std::string>{"idle timeout"});
}

TEST_F(TransportTest, GoAwayKeepsOpenSessionsAndRefusesNewOnes) {
  sessions_.echo = true;
  start_server();
  Connection* connection = connect(pinned(), url());
  ASSERT_NE(connection, nullptr);
  server_->go_away();
  // Gives the notice time to reach the client, so the next datagram is sent by a client that
  // already knows of it.
  run_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(connection->send_datagram(text_bytes("after goaway")).ok());
  auto echoed = receive(*connection);
  ASSERT_TRUE(echoed && echoed->ok());
  EXPECT_EQ(echoed->value(), text_bytes("after goaway"));
  EXPECT_EQ(connect_error(endpoint(pinned()), url()), "relay is going away");
  EXPECT_EQ(sessions_.opened.size(), 1u);
}

TEST_F(TransportTest, SessionsOfSeveralClientsStayApart) {
  start_server();
  Connection* first = connect(pinned(), url());
  Connection* second = connect(pinned(), url());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 2; }));
  ASSERT_TRUE(first->send_datagram(text_bytes("one")).ok());
  ASSERT_TRUE(second->send_datagram(text_bytes("two")).ok());
  // Counts sessions that have delivered something, not datagrams, so it waits for both clients.
  ASSERT_TRUE(run_until([&] { return sessions_.datagrams.size() == 2; }));
  // The second connect starts only after the first has returned, so the order of opened tells
  // which id belongs to which client.
  const SessionId a = sessions_.opened[0];
  const SessionId b = sessions_.opened[1];
  EXPECT_NE(a, b);
  EXPECT_EQ(sessions_.datagrams[a], std::vector<Bytes>{text_bytes("one")});
  EXPECT_EQ(sessions_.datagrams[b], std::vector<Bytes>{text_bytes("two")});
  ASSERT_TRUE(server_->send_datagram(b, text_bytes("to two")).ok());
  auto received = receive(*second);
  ASSERT_TRUE(received && received->ok());
  EXPECT_EQ(received->value(), text_bytes("to two"));
  // Checked after the second client has its datagram, so a copy sent to the wrong client has had
  // time to arrive.
  EXPECT_FALSE(first->has_received());
}

}  // namespace
}  // namespace torvane::transport::testing

namespace torvane::transport::testing {
namespace {

// The session layer's pattern: endpoint and connection live in a coroutine on the client's own
// loop, and that loop is stopped and destroyed while the coroutine still waits.
TEST_F(TransportTest, ClientLoopDestroyedWhileTheSessionWaits) {
  start_server();
  bool connected = false;
  {
    asio::io_context client_io(1);
    // The lambda captures nothing: config and target are copied into the coroutine's frame, while
    // connected refers to a variable outside the block, which outlives the loop.
    auto task = [](asio::any_io_executor executor, ClientConfig config, std::string target,
                   bool& connected) -> asio::awaitable<void> {
      // Declared before the connection, so when the frame is destroyed the connection goes first
      // and its endpoint after it.
      auto endpoint = make_network_endpoint_factory()->create_endpoint(executor, config);
      auto connection = co_await endpoint.value()->connect(target);
      connected = connection.ok();
      if (!connected) co_return;
      // This loop has no exit of its own; apart from an exception, only destroying the frame ends
      // it, and that is the case under test.
      for (;;) {
        co_await connection.value()->wait_received();
        (void)connection.value()->take_received();
      }
    };
    asio::co_spawn(client_io, task(client_io.get_executor(), pinned(), url(), connected),
                   asio::detached);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Server and client run on separate loops in one thread, so both are polled in turn; running
    // just one would stall the handshake. The deadline keeps a failed connect from spinning
    // forever.
    while (sessions_.opened.empty() && Clock::now() < deadline) {
      io_.poll();
      client_io.poll();
    }
    ASSERT_TRUE(connected);
    // Stopping destroys nothing yet. The frame goes when client_io leaves scope at the brace
    // below, and no client handler runs after that, so the close must already leave during
    // destruction.
    client_io.stop();
  }
  // The connection's frame went with the loop and took the session down with its close.
  const SessionId id = sessions_.opened[0];
  ASSERT_TRUE(run_until([&] { return !sessions_.closed[id].empty(); }));
  EXPECT_EQ(sessions_.closed[id], std::vector<std::string>{"client closed the session"});
}

}  // namespace
}  // namespace torvane::transport::testing
