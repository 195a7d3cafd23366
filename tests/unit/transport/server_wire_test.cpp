// The server against a client scripted by hand on the QUIC layer: what it sends first, what it
// answers to each request, how it refuses WebTransport streams and survives hostile bytes.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <deque>
#include <random>

#include "../common/case_name.hpp"
#include "transport/h3/capsules.hpp"
#include "transport/h3/frames.hpp"
#include "transport/h3/qpack.hpp"
#include "transport/h3/request.hpp"
#include "transport/h3/settings.hpp"
#include "transport/h3/varint.hpp"
#include "transport/quic/client.hpp"
#include "transport_test_support.hpp"
#include "wire_test_support.hpp"

namespace torvane::transport::testing {
namespace {

// Builds the bytes of the CONNECT request for a session, ready to go out as the first bytes of a
// bidirectional stream. The tests pass the path with its query, and the server's answer turns on
// it.
Bytes request(const std::string& path, const std::string& authority = "127.0.0.1") {
  return h3::build_connect_request(authority, path).value();
}

// Wraps any field list in a HEADERS frame, for requests that `request()` cannot make: a GET, or a
// CONNECT with pseudo-headers missing or wrong.
Bytes headers(const h3::HeaderList& fields) { return h3::build_headers_frame(fields, 0).value(); }

// One scripted client connection; writes down what the server sends.
class ScriptedClient : public quic::ConnectionHandler {
 public:
  // One stream's data may come in several pieces, so the bytes are appended. `fin` is or-ed in, so
  // that once seen it stays set whatever a later call brings.
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override {
    auto& stream = streams[id];
    stream.bytes.insert(stream.bytes.end(), data.begin(), data.end());
    stream.fin = stream.fin || fin;
  }
  void on_stream_reset(std::int64_t id, std::uint64_t code) override { resets[id] = code; }
  void on_stream_closed(std::int64_t id, std::optional<std::uint64_t> code) override {
    closed_streams[id] = code;
  }
  // The payload is a view handed in for the call, so it is copied to be compared after the loop
  // has run on.
  void on_datagram(std::span<const std::uint8_t> payload) override {
    datagrams.emplace_back(payload.begin(), payload.end());
  }
  void on_closed(const Error& reason) override { closed = reason.text; }

  // The status of the response on `stream`, once its HEADERS frame is complete.
  std::optional<int> status(std::int64_t stream) const {
    // Looked up with `find`, not `[]`: polling must not create an entry, as tests take
    // `streams.contains(id)` to mean that the server sent something on that stream.
    auto it = streams.find(stream);
    if (it == streams.end()) return std::nullopt;
    // The recorded bytes are parsed from their start with a new reader on each call. Half a frame
    // thus gives no status now and the right one on a later poll, which is what the `run_until`
    // loops rely on.
    h3::FrameReader reader;
    h3::ByteSpan input(it->second.bytes);
    auto item = reader.next(input);
    // An incomplete frame, a malformed one and a first frame of another type all count as no
    // status. A test waiting for one then fails by its timeout.
    if (!item.ok() || !item.value() || item.value()->type != h3::frame_type::kHeaders) {
      return std::nullopt;
    }
    auto fields = h3::decode_header_block(item.value()->payload, stream);
    if (!fields) return std::nullopt;
    auto code = h3::response_status(fields.value());
    return code ? std::optional<int>(code.value()) : std::nullopt;
  }

  // Keyed by QUIC stream id, whose low two bits tell who opened the stream and its kind. Client
  // requests are 0, 4, 8; the client's unidirectional streams 2, 6, 10; the server's 3, 7, 11. The
  // tests name streams by these numbers, so the order in which a script opens them matters.
  std::map<std::int64_t, ReceivedStream> streams;
  std::map<std::int64_t, std::uint64_t> resets;
  std::map<std::int64_t, std::optional<std::uint64_t>> closed_streams;
  std::vector<Bytes> datagrams;
  std::optional<std::string> closed;
};

// A scripted client connection and its recorder.
struct RawPeer {
  // Declared before the connection, so it is destroyed after it: the connection was given a
  // reference to this handler. Being on the heap, it also keeps its address if the peer itself is
  // moved.
  std::unique_ptr<ScriptedClient> handler = std::make_unique<ScriptedClient>();
  // Null when the handshake failed; `raw_client()` has then already recorded a test failure.
  std::unique_ptr<quic::Connection> connection;

  // Opens the client's next unidirectional stream and writes `bytes` as its start, stream type
  // included. Without `fin` the stream stays open for more. The id returned is 2 for the first
  // call on a connection, then 6, 10 and so on.
  std::int64_t open_uni(const Bytes& bytes, bool fin = false) {
    auto stream = connection->open_uni_stream();
    EXPECT_TRUE(stream.ok());
    EXPECT_TRUE(connection->write_stream(*stream, bytes, fin).ok());
    return *stream;
  }
  // The same for a request stream: ids 0, 4, 8 in the order of the calls.
  std::int64_t open_bidi(const Bytes& bytes, bool fin = false) {
    auto stream = connection->open_bidi_stream();
    EXPECT_TRUE(stream.ok());
    EXPECT_TRUE(connection->write_stream(*stream, bytes, fin).ok());
    return *stream;
  }
  // Opens the control stream with the client's SETTINGS. Called before any other `open_uni`, it
  // gets stream 2, which the hostile cases below write to by number. A second call on one
  // connection is a protocol error, and one of those cases.
  void send_settings() { open_uni(h3::client_control_stream_opening()); }
};

// Fixture with a running server and any number of hand-driven clients. `raw_client()` stops after
// the QUIC handshake, for tests about what comes first; `session_client()` goes on to an answered
// request. Both drive the server on the same loop as the test, so nothing moves until a
// `run_until` or `run_for`.
class ServerWireTest : public TransportTest {
 protected:
  using Peer = RawPeer;

  // The server starts here, so a setting it takes at its start must be in place before this runs,
  // or the server must be started anew.
  void SetUp() override {
    TransportTest::SetUp();
    start_server();
  }

  void TearDown() override {
    // The raw connections run on the base fixture's loop and go before the base takes its own
    // parts down. Clearing them also invalidates every `Peer&` a test still holds.
    peers_.clear();
    TransportTest::TearDown();
  }

  // Connects and completes the handshake, but opens no stream and sends no SETTINGS. The reference
  // stays good while more clients are added, until `peers_` is cleared.
  Peer& raw_client() {
    peers_.emplace_back();
    Peer& peer = peers_.back();
    quic::ClientOptions options{
        tls::ClientTlsConfig{"127.0.0.1", tls::PinnedCheck{{certificate_->leaf_sha256()}}}, {}};
    // Shared with the coroutine: if the wait below times out, a late result still has a place to
    // go after this function has returned. Empty means not finished; a `Result` inside means
    // connected or failed.
    auto out = std::make_shared<std::optional<Result<std::unique_ptr<quic::Connection>>>>();
    // Takes everything as parameters and captures nothing. Parameters are kept in the coroutine's
    // frame, while captures would live in this lambda object, which is gone once the function
    // returns.
    auto attempt = [](asio::any_io_executor executor, asio::ip::udp::endpoint remote,
                      quic::ClientOptions options, quic::ConnectionHandler& handler,
                      std::shared_ptr<std::optional<Result<std::unique_ptr<quic::Connection>>>> out)
        -> asio::awaitable<void> {
      out->emplace(co_await quic::connect(executor, remote, std::move(options), handler));
    };
    asio::co_spawn(
        io_, attempt(io_.get_executor(), server_->local_endpoint(), options, *peer.handler, out),
        asio::detached);
    EXPECT_TRUE(run_until([&] { return out->has_value(); }));
    EXPECT_TRUE(out->has_value() && (*out)->ok());
    // On a failed attempt the connection stays null, and the expectations above have recorded why
    // the test fails.
    if (out->has_value() && (*out)->ok()) peer.connection = std::move((*out)->value());
    return peer;
  }

  // A raw client with its SETTINGS sent and a session accepted on stream 0.
  Peer& session_client() {
    // Uses up streams 2 and 0, so the next ones a test opens are 6 and 4. The wait is for an
    // answer of any status; tests that need the session look at `sessions_.opened`.
    Peer& peer = raw_client();
    peer.send_settings();
    peer.open_bidi(request("/relay"));
    EXPECT_TRUE(run_until([&] { return peer.handler->status(0).has_value(); }));
    return peer;
  }

  // A deque, because adding at its end leaves references to earlier elements valid. Tests hold one
  // `Peer&` while making another client.
  std::deque<Peer> peers_;
};

TEST_F(ServerWireTest, SettingsGoOutRightAfterTheHandshake) {
  Peer& peer = raw_client();
  // The client has sent nothing on a stream, so whatever arrives was not prompted by it. The three
  // streams expected are the server's first unidirectional ones: 3, 7 and 11.
  ASSERT_TRUE(run_until([&] { return peer.handler->streams.size() >= 3; }));
  // QPACK 0/0, ENABLE_CONNECT_PROTOCOL, H3_DATAGRAM, ENABLE_WEBTRANSPORT (draft 02).
  EXPECT_EQ(peer.handler->streams[3].bytes, from_hex("00040d0100070008013301ab60374201"));
  // The QPACK encoder and decoder streams carry their type byte and nothing else, in keeping with
  // a dynamic table of size 0.
  EXPECT_EQ(peer.handler->streams[7].bytes, Bytes{0x02});
  EXPECT_EQ(peer.handler->streams[11].bytes, Bytes{0x03});
  // HTTP/3 control streams must stay open for the life of the connection; a FIN here would be an
  // error to the client.
  EXPECT_FALSE(peer.handler->streams[3].fin);
}

TEST_F(ServerWireTest, RequestBeforeTheClientsSettingsWaitsForThem) {
  Peer& peer = raw_client();
  peer.open_bidi(request("/relay?token=abc"));
  run_for(std::chrono::milliseconds(100));
  // `contains` and not `streams[0]`: the latter would create the entry, and the wait for the
  // answer further down would be satisfied at once.
  EXPECT_FALSE(peer.handler->streams.contains(0));
  EXPECT_TRUE(sessions_.opened.empty());

  peer.send_settings();
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));
  // The session opening and the answer reaching the client are separate events, so each has its
  // own wait.
  ASSERT_TRUE(run_until([&] { return peer.handler->streams.contains(0); }));
  // :status 200 and sec-webtransport-http3-draft: draft02, without FIN.
  const Bytes& response = peer.handler->streams[0].bytes;
  h3::FrameReader reader;
  h3::ByteSpan input(response);
  auto frame = reader.next(input);
  ASSERT_TRUE(frame.ok() && frame.value().has_value());
  EXPECT_EQ(frame.value()->type, h3::frame_type::kHeaders);
  auto fields = h3::decode_header_block(frame.value()->payload, 0);
  ASSERT_TRUE(fields.ok());
  EXPECT_EQ(fields.value(),
            (h3::HeaderList{{":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}}));
  // The reader moves `input` past what it consumed; nothing left means the response is that one
  // frame.
  EXPECT_TRUE(input.empty());
  // A FIN would come in a later packet than the headers if the server wrongly sent one, hence the
  // short wait before looking.
  run_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(peer.handler->streams[0].fin);
}

struct RefusalCase {
  const char* name;
  // Complete stream bytes, sent as they are on stream 0 after valid SETTINGS, so that the request
  // alone is the cause of the refusal.
  Bytes request;
  int status;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusalTest : public ServerWireTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, AnswersWithTheStatusAndFin) {
  Peer& peer = raw_client();
  peer.send_settings();
  peer.open_bidi(GetParam().request);
  // FIN is awaited, not just the status: a refused request must not leave its stream open on the
  // server's side. `streams[0]` may create an empty entry here, which does no harm as its `fin` is
  // false.
  ASSERT_TRUE(run_until([&] { return peer.handler->streams[0].fin; }));
  EXPECT_EQ(peer.handler->status(0), GetParam().status);
  EXPECT_TRUE(sessions_.opened.empty());
}

// Each case but `PlainConnect` is wrong in one respect. `PathPrefix` shows that the path must
// match as a whole, though elsewhere `/relay?token=abc` is accepted, so the query does not count.
// `NotConnect` and `OtherProtocol` use the right path, so their 405 and 400 come from the method
// and the protocol.
INSTANTIATE_TEST_SUITE_P(Requests, RefusalTest,
                         ::testing::Values(RefusalCase{"OtherPath", request("/other"), 404},
                                           RefusalCase{"PathPrefix", request("/relay/x"), 404},
                                           RefusalCase{"NotConnect",
                                                       headers({{":method", "GET"},
                                                                {":scheme", "https"},
                                                                {":authority", "127.0.0.1"},
                                                                {":path", "/relay"}}),
                                                       405},
                                           RefusalCase{"PlainConnect",
                                                       headers({{":method", "CONNECT"},
                                                                {":authority", "127.0.0.1"}}),
                                                       400},
                                           RefusalCase{"OtherProtocol",
                                                       headers({{":method", "CONNECT"},
                                                                {":protocol", "websocket"},
                                                                {":scheme", "https"},
                                                                {":authority", "127.0.0.1"},
                                                                {":path", "/relay"}}),
                                                       400}),
                         testing_support::CaseName{});

TEST_F(ServerWireTest, ClientWithoutDatagramsIsRefused) {
  Peer& peer = raw_client();
  // SETTINGS that enable WebTransport but leave out H3_DATAGRAM. The request is a good one, so the
  // 400 comes from the settings.
  peer.open_uni(settings_opening({{h3::setting_id::kEnableWebTransport, 1}}));
  peer.open_bidi(request("/relay"));
  ASSERT_TRUE(run_until([&] { return peer.handler->streams[0].fin; }));
  EXPECT_EQ(peer.handler->status(0), 400);
  EXPECT_TRUE(sessions_.opened.empty());
}

TEST_F(ServerWireTest, WebTransportStreamsAreRefused) {
  Peer& peer = session_client();
  // A WebTransport stream starts with its type, then the session id, here 0 for the session on
  // stream 0. The type goes through `encode_varint` because 0x54 and 0x41 are above 63, the most a
  // one-byte varint holds: each takes two bytes.
  const std::int64_t uni =
      peer.open_uni(concat({h3::encode_varint(0x54), Bytes{0x00}, Bytes(50, 7)}));
  const std::int64_t bidi =
      peer.open_bidi(concat({h3::encode_varint(0x41), Bytes{0x00}, Bytes(50, 7)}));
  ASSERT_TRUE(run_until([&] {
    // The two refusals show up differently. The server has no sending side on the client's
    // unidirectional stream and can only ask it to stop, which the client sees as the stream
    // closing with a code. On the bidirectional one it can reset its own side.
    return peer.handler->closed_streams.contains(uni) && peer.handler->resets.contains(bidi);
  }));
  EXPECT_EQ(peer.handler->closed_streams[uni], h3::error_code::kStreamCreationError);
  EXPECT_EQ(peer.handler->resets[bidi], h3::error_code::kStreamCreationError);
  EXPECT_FALSE(peer.handler->closed.has_value());
  EXPECT_EQ(sessions_.opened.size(), 1u);
}

TEST_F(ServerWireTest, SessionsShareAConnectionAndKeepTheirDatagramsApart) {
  Peer& peer = session_client();
  peer.open_bidi(request("/relay"));  // stream 4: quarter id 1
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 2; }));
  // The ids are in order of opening: `session_client()` had its answer before the second request
  // went out, so `first` is stream 0 and `second` stream 4.
  const SessionId first = sessions_.opened[0];
  const SessionId second = sessions_.opened[1];
  EXPECT_NE(first, second);

  // A datagram starts with its stream id divided by four: 0x00 is stream 0, 0x01 stream 4, and
  // 0x02 stream 8, which was not opened.
  ASSERT_TRUE(peer.connection->send_datagram(Bytes{0x00, 'a'}).ok());
  ASSERT_TRUE(peer.connection->send_datagram(Bytes{0x01, 'b'}).ok());
  ASSERT_TRUE(peer.connection->send_datagram(Bytes{0x02, 'c'}).ok());  // no such session
  ASSERT_TRUE(run_until([&] { return sessions_.datagrams.size() == 2; }));
  // The wait above ends with the two good datagrams; this one gives the stray a chance to turn up
  // where it should not.
  run_for(std::chrono::milliseconds(30));
  EXPECT_EQ(sessions_.datagrams[first], std::vector<Bytes>{Bytes{'a'}});
  EXPECT_EQ(sessions_.datagrams[second], std::vector<Bytes>{Bytes{'b'}});

  ASSERT_TRUE(server_->send_datagram(second, Bytes{'z'}).ok());
  ASSERT_TRUE(run_until([&] { return !peer.handler->datagrams.empty(); }));
  EXPECT_EQ(peer.handler->datagrams[0], (Bytes{0x01, 'z'}));

  // Ending one leaves the other.
  server_->close_session(first, 1, "");
  // The connection has to outlive the first session's end because another session still uses it.
  // With no session left the server closes it, as the `ClosedSession` tests below show.
  ASSERT_TRUE(server_->send_datagram(second, Bytes{'y'}).ok());
  ASSERT_TRUE(run_until([&] { return peer.handler->datagrams.size() == 2; }));
  EXPECT_FALSE(peer.handler->closed.has_value());
}

class ServerWireSessionBoundTest : public ServerWireTest {
 protected:
  void SetUp() override {
    // Set before the base `SetUp`, which starts the server.
    max_sessions_per_connection_ = 2;
    ServerWireTest::SetUp();
  }
};

// Each session holds the relay's state and an address: one connection gets a few at once, and a
// CONNECT beyond them is refused alone, the connection and its sessions going on.
TEST_F(ServerWireSessionBoundTest, ARequestPastTheBoundIsRefusedAndOneClosedMakesRoom) {
  Peer& peer = session_client();                                 // stream 0
  peer.open_bidi(request("/relay"));                             // stream 4
  const std::int64_t third = peer.open_bidi(request("/relay"));  // stream 8
  // Streams 0 and 4 fill the bound of two, so stream 8 is one too many.
  ASSERT_TRUE(run_until([&] { return peer.handler->status(third).has_value(); }));
  EXPECT_EQ(peer.handler->status(4), 200);
  EXPECT_EQ(peer.handler->status(third), 429);
  EXPECT_EQ(sessions_.opened.size(), 2u);
  EXPECT_EQ(sessions_.refused, std::vector<SessionRefusal>{SessionRefusal::TooManyOnConnection});

  // Another connection has bounds of its own.
  Peer& other = session_client();
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 3; }));
  EXPECT_EQ(other.handler->status(0), 200);

  server_->close_session(sessions_.opened[0], 0, "");
  // Stream 12. The client has not ended its side of stream 0, yet the closed session no longer
  // counts against the bound.
  const std::int64_t fourth = peer.open_bidi(request("/relay"));
  ASSERT_TRUE(run_until([&] { return peer.handler->status(fourth).has_value(); }));
  EXPECT_EQ(peer.handler->status(fourth), 200);
  // Two on the first connection, one on the other and the one that took the freed place; the
  // refused request is not among them.
  EXPECT_EQ(sessions_.opened.size(), 4u);
  EXPECT_FALSE(peer.handler->closed.has_value());
}

TEST_F(ServerWireTest, DatagramsBeforeTheAnswerAreDropped) {
  Peer& peer = raw_client();
  peer.send_settings();
  ASSERT_TRUE(peer.connection->send_datagram(Bytes{0x00, 'e'}).ok());
  // Lets the datagram arrive ahead of the request. Sent together, the two could be handled in
  // either order and the test would prove nothing.
  run_for(std::chrono::milliseconds(30));
  peer.open_bidi(request("/relay"));
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));
  ASSERT_TRUE(peer.connection->send_datagram(Bytes{0x00, 'l'}).ok());
  ASSERT_TRUE(run_until([&] { return !sessions_.datagrams.empty(); }));
  // Only the later datagram is there: the early one was dropped, not kept until its session
  // opened.
  EXPECT_EQ(sessions_.datagrams[sessions_.opened[0]], std::vector<Bytes>{Bytes{'l'}});
}

TEST_F(ServerWireTest, GoawayNamesTheNextRequestAndLaterRequestsAreRejected) {
  Peer& peer = session_client();
  server_->go_away();
  const Bytes opening = h3::server_control_stream_opening();
  // The GOAWAY frame follows the opening on the same control stream: type 7, length 1, stream id
  // 4. Stream 0 was the last request taken, so 4 is the first that will not be.
  const Bytes expected = concat({opening, from_hex("070104")});
  ASSERT_TRUE(run_until([&] { return peer.handler->streams[3].bytes.size() >= expected.size(); }));
  EXPECT_EQ(peer.handler->streams[3].bytes, expected);

  // This is stream 4, the very id the GOAWAY named. It is reset with a code and not answered with
  // a status, which in HTTP/3 tells the client that the request was not processed.
  const std::int64_t late = peer.open_bidi(request("/relay"));
  ASSERT_TRUE(run_until([&] { return peer.handler->resets.contains(late); }));
  EXPECT_EQ(peer.handler->resets[late], h3::error_code::kRequestRejected);
  EXPECT_EQ(sessions_.opened.size(), 1u);
  // The open session goes on.
  ASSERT_TRUE(server_->send_datagram(sessions_.opened[0], Bytes{'g'}).ok());
  ASSERT_TRUE(run_until([&] { return !peer.handler->datagrams.empty(); }));
}

struct ClientEndCase {
  const char* name;
  // Acts on the accepted session's stream, which is stream 0 of the connection passed in.
  std::function<void(quic::Connection&)> client_plays;
  std::string reason;
  // Whether the server ends its own side of the stream in reply. That is expected after an orderly
  // end, by capsule or FIN, and not checked for the others.
  bool answered_with_fin;
};

void PrintTo(const ClientEndCase& c, std::ostream* out) { *out << c.name; }

class ClientEndTest : public ServerWireTest, public ::testing::WithParamInterface<ClientEndCase> {};

TEST_P(ClientEndTest, ReportsTheEndOnce) {
  Peer& peer = session_client();
  ASSERT_EQ(sessions_.opened.size(), 1u);
  const SessionId id = sessions_.opened[0];
  GetParam().client_plays(*peer.connection);
  ASSERT_TRUE(run_until([&] { return !sessions_.closed[id].empty(); }));
  EXPECT_EQ(sessions_.closed[id], std::vector<std::string>{GetParam().reason});
  if (GetParam().answered_with_fin) {
    ASSERT_TRUE(run_until([&] { return peer.handler->streams[0].fin; }));
  }
  // An id whose session has ended is refused with an error, not silently accepted.
  EXPECT_FALSE(server_->send_datagram(id, Bytes{1}).ok());
  // Dropping the client ends the connection under a session already reported closed, a second
  // occasion to report it. `peer` must not be used from here on.
  peers_.clear();
  run_for(std::chrono::milliseconds(30));
  EXPECT_EQ(sessions_.closed[id].size(), 1u);
}

// The reason is compared as a whole, so a change to the server's wording, or to how it prints
// codes, has to be made here too.
INSTANTIATE_TEST_SUITE_P(
    Ends, ClientEndTest,
    ::testing::Values(
        ClientEndCase{"Capsule",
                      [](quic::Connection& c) {
                        (void)c.write_stream(0, h3::encode_close_session_frame(3, "done"), true);
                      },
                      "client closed the session (code 3: done)", true},
        ClientEndCase{"Fin", [](quic::Connection& c) { (void)c.write_stream(0, {}, true); },
                      "client closed the session", true},
        ClientEndCase{"Reset", [](quic::Connection& c) { (void)c.reset_stream(0, 0x10c); },
                      "client reset the session's stream (code 0x10c)", false},
        ClientEndCase{"ConnectionClose", [](quic::Connection& c) { c.close(0x100); },
                      "connection closed by peer (code 0x100)", false},
        ClientEndCase{"MalformedCapsule",
                      [](quic::Connection& c) {
                        // A close capsule whose message is not UTF-8.
                        (void)c.write_stream(0, from_hex("000868430500000001ff"));
                      },
                      "client broke the session's stream: close capsule message is not valid UTF-8",
                      false}),
    testing_support::CaseName{});

TEST_F(ServerWireTest, ClosedSessionClosesItsConnectionOnceTheClientAnswers) {
  Peer& peer = session_client();
  const SessionId id = sessions_.opened[0];
  server_->close_session(id, 4, "bye");
  ASSERT_TRUE(run_until([&] { return peer.handler->streams[0].fin; }));
  const Bytes& bytes = peer.handler->streams[0].bytes;
  const Bytes capsule = h3::encode_close_session_frame(4, "bye");
  // Keeps the iterator arithmetic below within the vector. The capsule is compared with the tail
  // because the response headers come before it on the same stream.
  ASSERT_GE(bytes.size(), capsule.size());
  EXPECT_EQ(Bytes(bytes.end() - capsule.size(), bytes.end()), capsule);
  // The client has not ended its side yet, so the server must still hold the connection open:
  // closing at once could cost the client the capsule. The grace must be longer than this wait.
  run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(peer.handler->closed.has_value());
  (void)peer.connection->write_stream(0, {}, true);
  ASSERT_TRUE(run_until([&] { return peer.handler->closed.has_value(); }));
  EXPECT_EQ(*peer.handler->closed, "connection closed by peer (code 0x100)");
}

TEST_F(ServerWireTest, ClosedSessionClosesItsConnectionAfterTheGrace) {
  // `SetUp` has already started a server with the usual grace, so that one is dropped and another
  // started to take up the new value.
  close_grace_ = std::chrono::milliseconds(100);
  server_.reset();
  start_server();
  Peer& peer = session_client();
  server_->close_session(sessions_.opened[0], 4, "bye");
  const auto closed_at = Clock::now();
  ASSERT_TRUE(run_until([&] { return peer.handler->closed.has_value(); }));
  // `closed_at` is read after the call that starts the grace, so the time measured can come out a
  // little under 100 ms; 90 leaves room for that.
  EXPECT_GE(Clock::now() - closed_at, std::chrono::milliseconds(90));
  EXPECT_EQ(*peer.handler->closed, "connection closed by peer (code 0x100)");
}

struct HostileCase {
  const char* name;
  // Takes the whole peer, not just its connection, so that a case can also use `open_uni` and
  // `send_settings`.
  std::function<void(RawPeer&)> client_plays;
  std::string closed;  // how the server closed the connection
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileClientTest : public ServerWireTest,
                          public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileClientTest, LosesItsConnectionWhileOthersGoOn) {
  sessions_.echo = true;
  // Connected first, so its session is `opened[0]` and the hostile client's is `opened[1]`; the
  // check on `closed` below depends on that order.
  Connection* good = connect(pinned(), url());
  ASSERT_NE(good, nullptr);
  Peer& peer = session_client();
  GetParam().client_plays(peer);
  ASSERT_TRUE(run_until([&] { return peer.handler->closed.has_value(); }));
  EXPECT_EQ(*peer.handler->closed, GetParam().closed);
  // The hostile client's session ended; the good one still works.
  ASSERT_EQ(sessions_.opened.size(), 2u);
  EXPECT_EQ(sessions_.closed[sessions_.opened[1]].size(), 1u);
  ASSERT_TRUE(good->send_datagram(text_bytes("fine")).ok());
  auto echoed = receive(*good);
  ASSERT_TRUE(echoed && echoed->ok());
  EXPECT_EQ(echoed->value(), text_bytes("fine"));
}

// The peer comes from `session_client()`, so stream 2 is its control stream and its SETTINGS are
// out: one more `send_settings()` makes the second control stream.
INSTANTIATE_TEST_SUITE_P(
    Inputs, HostileClientTest,
    ::testing::Values(
        HostileCase{"SecondControlStream", [](RawPeer& p) { p.send_settings(); },
                    "connection closed by peer (code 0x103): peer opened a second stream of type "
                    "0x0"},
        HostileCase{"ControlStreamEnds",
                    [](RawPeer& p) { (void)p.connection->write_stream(2, {}, true); },
                    "connection closed by peer (code 0x104): peer closed its control stream"},
        HostileCase{"PushStream",
                    [](RawPeer& p) {
                      p.open_uni(Bytes{0x01, 0x00});
                    },
                    "connection closed by peer (code 0x103): peer opened a push stream, but push "
                    "is not enabled"},
        HostileCase{"DataOnTheControlStream",
                    [](RawPeer& p) { (void)p.connection->write_stream(2, from_hex("000100")); },
                    "connection closed by peer (code 0x105): frame type 0x0 is not allowed on the "
                    "control stream"},
        HostileCase{"MalformedDatagram",
                    [](RawPeer& p) {
                      // As a varint this is 2^62 - 1, the largest there is. Taken as a quarter id
                      // and multiplied by four, it is past the highest stream id QUIC allows.
                      ASSERT_TRUE(p.connection->send_datagram(from_hex("ffffffffffffffff")).ok());
                    },
                    "connection closed by peer (code 0x33): client sent a malformed datagram: "
                    "HTTP datagram names a stream id beyond the valid range"}),
    testing_support::CaseName{});

// The handler sees each request on the path before it is answered, and its refusal is the
// response; the refused id never opens.
TEST_F(ServerWireTest, TheHandlerAdmitsOrRefusesEachRequest) {
  // Returning a status refuses the request with it; returning nothing admits it.
  sessions_.admit = [](const SessionRequest& request) -> std::optional<int> {
    if (request.path.find("token=good") == std::string_view::npos) return 403;
    return std::nullopt;
  };
  Peer& peer = raw_client();
  peer.send_settings();
  const std::int64_t refused = peer.open_bidi(request("/relay?token=bad"));
  ASSERT_TRUE(run_until([&] { return peer.handler->status(refused).has_value(); }));
  EXPECT_EQ(peer.handler->status(refused), 403);
  const std::int64_t admitted = peer.open_bidi(request("/relay?token=good"));
  ASSERT_TRUE(run_until([&] { return peer.handler->status(admitted).has_value(); }));
  EXPECT_EQ(peer.handler->status(admitted), 200);
  const std::int64_t elsewhere = peer.open_bidi(request("/other"));
  ASSERT_TRUE(run_until([&] { return peer.handler->status(elsewhere).has_value(); }));
  EXPECT_EQ(peer.handler->status(elsewhere), 404);

  ASSERT_EQ(sessions_.asked.size(), 2u) << "a request off the path is not asked about";
  EXPECT_EQ(sessions_.asked[0].path, "/relay?token=bad");
  EXPECT_EQ(sessions_.asked[1].path, "/relay?token=good");
  // The id the handler was asked about is the one that then opens, so it can tie the two together.
  EXPECT_EQ(sessions_.opened, std::vector<SessionId>{sessions_.asked[1].id});
  // Holds just the 404 the server decided on itself. The 403 was the handler's own answer and is
  // not reported back to it.
  EXPECT_EQ(sessions_.refused_statuses, std::vector<int>{404});
  EXPECT_FALSE(peer.handler->closed.has_value());
}

// Refused on the announced length, so that no request stream parks more than a header list; but
// only that request is refused: the connection and its session go on.
TEST_F(ServerWireTest, RequestHeadAboveTheBoundIsRefusedAloneWith431) {
  Peer& peer = session_client();
  // The head announces one byte more than the bound but only 1000 bytes follow, without FIN. The
  // answer can therefore come from the announced length alone; a server waiting for the whole head
  // would leave the test to time out.
  const std::int64_t oversized = peer.open_bidi(concat(
      {from_hex("01"), h3::encode_varint(h3::kDefaultMaxHeaderListSize + 1), Bytes(1000, 0x41)}));
  ASSERT_TRUE(run_until([&] { return peer.handler->streams[oversized].fin; }));
  EXPECT_EQ(peer.handler->status(oversized), 431);
  EXPECT_EQ(sessions_.refused_statuses, std::vector<int>{431});
  // More bytes of the refused head change nothing.
  (void)peer.connection->write_stream(oversized, Bytes(2000, 0x42), true);
  // Goes to the session on stream 0, to show that it survived both the refusal and the extra
  // bytes.
  ASSERT_TRUE(peer.connection->send_datagram(Bytes{0x00, 'a'}).ok());
  ASSERT_TRUE(run_until([&] { return sessions_.datagrams.size() == 1; }));
  peer.open_bidi(request("/relay"));
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 2; }));
  EXPECT_FALSE(peer.handler->closed.has_value());
}

// Random bytes on every kind of stream and as datagrams, from many connections: the server
// closes or ignores them, and keeps serving.
TEST_F(ServerWireTest, RandomBytesNeverBreakTheServer) {
  // A fixed seed, so that a failing run can be repeated.
  std::mt19937 random(20261222);
  auto noise = [&](std::size_t max) {
    // The length runs from 0 to `max` inclusive, so empty input is among the cases.
    Bytes out(std::uniform_int_distribution<std::size_t>(0, max)(random));
    for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
    return out;
  };
  for (int round = 0; round < 24; ++round) {
    Peer& peer = raw_client();
    if (!peer.connection) continue;
    // Half of the connections send no SETTINGS, and a request on those is left waiting for them,
    // so the noise meets the server in both states.
    if (round % 2 == 0) peer.send_settings();
    for (int i = 0; i < 6; ++i) {
      const Bytes bytes = noise(300);
      switch (random() % 4) {
        case 0:
          peer.open_uni(bytes, random() % 2 == 0);
          break;
        case 1:
          peer.open_bidi(bytes, random() % 2 == 0);
          break;
        case 2:
          // A good request first, so that the noise lands on the stream of a session and is read
          // as its contents, not as a request head.
          peer.open_bidi(concat({request("/relay"), bytes}), random() % 2 == 0);
          break;
        default:
          if (!bytes.empty()) (void)peer.connection->send_datagram(bytes);
      }
    }
    // The six inputs of a round are written without running the loop in between. The server's
    // reaction to one thus cannot close the connection under the next, which would fail the
    // expectations in `open_uni` and `open_bidi`.
    run_for(std::chrono::milliseconds(5));
  }
  run_for(std::chrono::milliseconds(100));
  // Ends the sessions that the noise left open, so that their closing can be counted below.
  peers_.clear();
  sessions_.echo = true;
  Connection* good = connect(pinned(), url());
  ASSERT_NE(good, nullptr);
  ASSERT_TRUE(good->send_datagram(text_bytes("alive")).ok());
  auto echoed = receive(*good);
  ASSERT_TRUE(echoed && echoed->ok());
  // Every session that opened was reported closed exactly once, except the good one.
  for (const SessionId id : sessions_.opened) {
    // The good client connected after the noisy ones were gone, so its session is the last opened
    // and still running.
    if (id == sessions_.opened.back()) continue;
    // The result is not checked here: on a timeout the count below is 0 and fails with the
    // session's id.
    run_until([&] { return !sessions_.closed[id].empty(); });
    EXPECT_EQ(sessions_.closed[id].size(), 1u) << id;
  }
}

}  // namespace
}  // namespace torvane::transport::testing
