// The client against a relay scripted by hand on the QUIC layer: the bytes it sends, the order it
// sends them in, and what it makes of each answer a relay may give.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <deque>

#include "../common/case_name.hpp"
#include "transport/h3/capsules.hpp"
#include "transport/h3/frames.hpp"
#include "transport/h3/qpack.hpp"
#include "transport/h3/request.hpp"
#include "transport/h3/settings.hpp"
#include "transport/h3/varint.hpp"
#include "transport/quic/server.hpp"
#include "transport/webtransport_client_session.hpp"
#include "transport_test_support.hpp"
#include "wire_test_support.hpp"

namespace torvane::transport::testing {
namespace {

// The connect under test and a QUIC server run on the same io_ context, so a test has to run the
// loop with run_until or run_for for either to progress. RecordingRelay copies what arrives into a
// RelaySide in relays_ and never answers by itself; the test reads that record and replies through
// RelaySide's sending helpers. The result of a connect lands in outcome_, from where
// connect_outcome() turns it into text and moves a connection into connections_. Two tables play a
// relay's action before and after the session is established and compare the client's error with
// how the relay saw the connection end.
Bytes goaway_frame(std::uint64_t id) {
  return h3::encode_frame(h3::frame_type::kGoaway, h3::encode_varint(id));
}

// Everything one connection of the scripted relay saw; outlives the connection.
struct RelaySide {
  quic::Connection* connection = nullptr;  // null once the connection is over
  // Keyed by QUIC stream id, whose low two bits tell who opened it and of what kind. Stream 0 is
  // the client's first two-way stream and carries the CONNECT request; its one-way streams are 2,
  // 6 and 10, and the relay's first one-way stream is 3.
  std::map<std::int64_t, ReceivedStream> streams;
  std::map<std::int64_t, std::uint64_t> resets;
  std::vector<Bytes> datagrams;
  std::optional<std::string> closed;
  // Set by open_control(); scripts that write to or reset the control stream must have called that
  // first.
  std::optional<std::int64_t> control_stream;

  // Parses from the first byte with a fresh reader on each call, so it can be polled while data
  // trickles in: an incomplete frame gives no item and thus false. Any complete first frame
  // counts; request() checks that it is HEADERS.
  bool has_request() const {
    auto it = streams.find(0);
    if (it == streams.end()) return false;
    h3::FrameReader reader;
    h3::ByteSpan input(it->second.bytes);
    auto item = reader.next(input);
    return item.ok() && item.value().has_value();
  }

  // The request's header fields, and the bytes after its HEADERS frame.
  std::pair<h3::HeaderList, Bytes> request() const {
    // Throws when nothing has arrived on stream 0, so wait for has_request() first.
    const Bytes& bytes = streams.at(0).bytes;
    h3::FrameReader reader;
    h3::ByteSpan input(bytes);
    auto item = reader.next(input);
    EXPECT_TRUE(item.ok() && item.value().has_value());
    EXPECT_EQ(item.value()->type, h3::frame_type::kHeaders);
    auto fields = h3::decode_header_block(item.value()->payload, 0);
    EXPECT_TRUE(fields.ok());
    // The reader has moved input past the HEADERS frame, so what is left is what the client sent
    // after it. A block that does not decode has already failed the expectation and gives an empty
    // list.
    return {fields.ok() ? fields.value() : h3::HeaderList{}, Bytes(input.begin(), input.end())};
  }

  // Empty bytes with fin set end the stream without sending more data. A failed ASSERT leaves this
  // helper alone, and the calling test goes on.
  void write(std::int64_t stream, const Bytes& bytes, bool fin = false) {
    ASSERT_NE(connection, nullptr);
    auto written = connection->write_stream(stream, bytes, fin);
    ASSERT_TRUE(written.ok()) << written.error().text;
  }
  void open_control(const Bytes& opening) {
    ASSERT_NE(connection, nullptr);
    auto stream = connection->open_uni_stream();
    ASSERT_TRUE(stream.ok());
    // Stored before the write, so that a script can go on using the stream after the opening.
    control_stream = *stream;
    write(*stream, opening);
  }
  void send_settings() { open_control(h3::server_control_stream_opening()); }
  // A status other than 200 gets a HEADERS frame with nothing but :status in it.
  void accept(int status = 200) {
    if (status == 200) {
      write(0, h3::build_accept_response(0).value());
    } else {
      write(
          0,
          h3::build_headers_frame(h3::HeaderList{{":status", std::to_string(status)}}, 0).value());
    }
  }
  // The payload goes out as given, so callers put the session's id in front themselves: the
  // CONNECT stream's id divided by four, as a varint. Stream 0 gives 0x00.
  void datagram(const Bytes& payload) {
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->send_datagram(payload).ok());
  }
};

// Holds a reference to a RelaySide owned by the fixture, so the record can still be read after the
// server has dropped this handler.
class RecordingRelay : public quic::ConnectionHandler {
 public:
  RecordingRelay(quic::Connection& connection, RelaySide& side) : side_(side) {
    side_.connection = &connection;
  }
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override {
    // The entry is created by the first callback for a stream, even one that brings no bytes, so
    // the number of entries tells how many streams the client has used.
    auto& stream = side_.streams[id];
    stream.bytes.insert(stream.bytes.end(), data.begin(), data.end());
    // Once seen, FIN stays set whatever later callbacks say.
    stream.fin = stream.fin || fin;
  }
  void on_stream_reset(std::int64_t id, std::uint64_t code) override { side_.resets[id] = code; }
  void on_datagram(std::span<const std::uint8_t> payload) override {
    side_.datagrams.emplace_back(payload.begin(), payload.end());
  }
  void on_closed(const Error& reason) override {
    side_.closed = reason.text;
    // The connection is going away. With the pointer cleared, a later write() or datagram() fails
    // its ASSERT instead of using a dead object.
    side_.connection = nullptr;
  }

 private:
  RelaySide& side_;
};

class ClientWireTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    // Port 0 lets the system pick a free port; raw_url() reads back which one it was.
    quic::ServerOptions options{
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), *certificate_, {}};
    auto server =
        quic::QuicServer::create(io_.get_executor(), options, [this](quic::Connection& connection) {
          relays_.emplace_back();
          return std::make_unique<RecordingRelay>(connection, relays_.back());
        });
    ASSERT_TRUE(server.ok()) << server.error().text;
    raw_server_ = std::move(server.value());
  }

  // The order matters: a connection nobody took from outcome_ goes first, then what the base
  // fixture holds, then the server. The last poll runs handlers these steps made ready while
  // relays_, which they may still write to, exists.
  void TearDown() override {
    outcome_.reset();
    TransportTest::TearDown();
    raw_server_.reset();
    io_.poll();
  }

  std::string raw_url(const std::string& path = "/relay") const {
    return "https://127.0.0.1:" + std::to_string(raw_server_->local_endpoint().port()) + path;
  }

  // Starts a connect; the test plays the relay while it runs.
  void start_connect(const std::string& path = "/relay",
                     std::chrono::milliseconds response_timeout = std::chrono::seconds(10)) {
    NetworkClientOptions options;
    options.response_timeout = response_timeout;
    Endpoint& client = endpoint(pinned(), options);
    // The coroutine outlives this function, and the lambda object does not. Captures would dangle
    // at the first resumption after the return, so everything is passed as a parameter: the target
    // is moved into the coroutine's frame, and the references name objects that live on.
    auto attempt =
        [](Endpoint& client, std::string target,
           std::optional<Result<std::unique_ptr<Connection>>>& out) -> asio::awaitable<void> {
      out.emplace(co_await client.connect(std::move(target)));
    };
    asio::co_spawn(io_, attempt(client, raw_url(path), outcome_), asio::detached);
    // Returns once the server has a handler for the connection; the connect itself is still under
    // way.
    ASSERT_TRUE(run_until([&] { return !relays_.empty(); }));
  }

  // The first connection's record. The deque must not be empty, which start_connect() has waited
  // for.
  RelaySide& relay() { return relays_.front(); }

  // Settings, request, 200: an established session.
  Connection* establish() {
    start_connect();
    relay().send_settings();
    // The relay answers on stream 0, which the client opens with its request, so accept() has to
    // wait for that request.
    EXPECT_TRUE(run_until([&] { return relay().has_request(); }));
    relay().accept();
    return connected();
  }

  // Gives every ending as text, a connect that never completes included, so that tests compare one
  // string. Success moves the connection out of outcome_, so call this once per connect.
  std::string connect_outcome() {
    if (!run_until([&] { return outcome_.has_value(); })) return "connect did not complete";
    if (!outcome_->ok()) return outcome_->error().text;
    connections_.push_back(std::move(outcome_->value()));
    return "connected";
  }

  // The pointer is borrowed from connections_ and is valid until that is cleared; null means the
  // failure has already been recorded.
  Connection* connected() {
    const std::string outcome = connect_outcome();
    EXPECT_EQ(outcome, "connected");
    return outcome == "connected" ? connections_.back().get() : nullptr;
  }

  std::unique_ptr<quic::QuicServer> raw_server_;
  // A deque because RecordingRelay keeps a reference to its element: adding at the end leaves
  // existing elements in place, where a vector could move them.
  std::deque<RelaySide> relays_;
  // Empty while the connect runs, then either its error or the new connection.
  std::optional<Result<std::unique_ptr<Connection>>> outcome_;
};

TEST_F(ClientWireTest, SettingsFirstThenTheRequestOnlyAfterTheRelaysSettings) {
  start_connect("/relay?room=7");
  ASSERT_TRUE(run_until([&] { return relay().streams.size() >= 3; }));
  // Control stream: type 0, SETTINGS with QPACK 0/0, H3_DATAGRAM, its draft-04 twin, and
  // ENABLE_WEBTRANSPORT; then the QPACK encoder and decoder streams.
  EXPECT_EQ(relay().streams[2].bytes, from_hex("00041001000700330180ffd27701ab60374201"));
  // The literal above fixes the bytes on the wire; this ties the library's builder to the same
  // bytes.
  EXPECT_EQ(relay().streams[2].bytes, h3::client_control_stream_opening());
  EXPECT_EQ(relay().streams[6].bytes, Bytes{0x02});
  EXPECT_EQ(relay().streams[10].bytes, Bytes{0x03});
  EXPECT_FALSE(relay().streams[2].fin);

  // Something that must not happen cannot be waited for, so the client gets 100 ms in which a
  // premature request would show.
  run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(relay().streams.contains(0)) << "the request went out before the relay's SETTINGS";

  relay().send_settings();
  ASSERT_TRUE(run_until([&] { return relay().has_request(); }));
  const auto [fields, rest] = relay().request();
  const std::string authority = "127.0.0.1:" + std::to_string(raw_server_->local_endpoint().port());
  // The comparison covers order as well as content: HTTP/3 wants the pseudo-header fields ahead of
  // the regular ones. The query stays part of :path.
  EXPECT_EQ(fields, (h3::HeaderList{{":method", "CONNECT"},
                                    {":scheme", "https"},
                                    {":authority", authority},
                                    {":path", "/relay?room=7"},
                                    {":protocol", "webtransport"},
                                    {"sec-webtransport-http3-draft02", "1"}}));
  EXPECT_TRUE(rest.empty());
  // The request must not end the stream, because the session lives as long as the stream does.
  EXPECT_FALSE(relay().streams[0].fin);

  relay().accept();
  ASSERT_NE(connected(), nullptr);
  ASSERT_TRUE(connections_.back()->send_datagram(Bytes{1, 2, 3, 0xff}).ok());
  ASSERT_TRUE(run_until([&] { return !relay().datagrams.empty(); }));
  // The client puts the session's id in front of the payload: stream 0 divided by four is 0, one
  // byte 0x00.
  EXPECT_EQ(relay().datagrams[0], (Bytes{0x00, 1, 2, 3, 0xff}));

  // Released: the close capsule (code 0) with FIN, then CONNECTION_CLOSE with H3_NO_ERROR.
  connections_.clear();
  ASSERT_TRUE(run_until([&] { return relay().closed.has_value(); }));
  // A DATA frame (00) of 7 bytes: capsule type 0x2843 as the two-byte varint 6843, length 4, then
  // the 32-bit code 0.
  EXPECT_EQ(relay().request().second, from_hex("000768430400000000"));
  EXPECT_TRUE(relay().streams[0].fin);
  EXPECT_EQ(*relay().closed, "connection closed by peer (code 0x100)");
}

TEST_F(ClientWireTest, CancelledConnectEndsWithAnErrorAndClosesTheConnection) {
  Endpoint& client = endpoint(pinned());
  asio::cancellation_signal signal;
  auto attempt =
      [](Endpoint& client, std::string target,
         std::optional<Result<std::unique_ptr<Connection>>>& out) -> asio::awaitable<void> {
    out.emplace(co_await client.connect(std::move(target)));
  };
  // The slot ties the signal to the coroutine; without it the emit below would reach nothing.
  asio::co_spawn(io_, attempt(client, raw_url(), outcome_),
                 asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // By the time the client's three opening streams have arrived, the connect is waiting for
  // SETTINGS. This relay never sends them, so the connect cannot finish before it is cancelled.
  ASSERT_TRUE(run_until([&] { return !relays_.empty() && relays_.front().streams.size() >= 3; }));
  signal.emit(asio::cancellation_type::terminal);
  // The cancellation has to come back as a Result. An exception out of connect would leave
  // outcome_ empty, and the text would be "connect did not complete".
  EXPECT_EQ(connect_outcome(), "connect cancelled");
  ASSERT_TRUE(run_until([&] { return relay().closed.has_value(); }));
  EXPECT_EQ(*relay().closed, "connection closed by peer (code 0x100)");
}

TEST_F(ClientWireTest, AnyTwoHundredEstablishesTheSession) {
  start_connect();
  relay().send_settings();
  ASSERT_TRUE(run_until([&] { return relay().has_request(); }));
  relay().accept(204);
  EXPECT_NE(connected(), nullptr);
}

struct ConnectCase {
  const char* name;
  bool after_request;  // the relay sends its SETTINGS and reads the request first
  std::function<void(RelaySide&)> relay_plays;
  std::string error;
  // Left empty, the relay's view is not checked.
  std::optional<std::string> relay_sees;  // how the connection ended for the relay
};

// Makes GoogleTest print the case's name in messages instead of the raw bytes of the struct.
void PrintTo(const ConnectCase& c, std::ostream* out) { *out << c.name; }

class ConnectAnswerTest : public ClientWireTest,
                          public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectAnswerTest, EndsWithAReadableText) {
  // Short, because NoSettings and NoResponse end by running into this timeout; the other cases get
  // an answer that ends the connect.
  start_connect("/relay", std::chrono::milliseconds(300));
  if (GetParam().after_request) {
    relay().send_settings();
    ASSERT_TRUE(run_until([&] { return relay().has_request(); }));
  }
  GetParam().relay_plays(relay());
  EXPECT_EQ(connect_outcome(), GetParam().error);
  if (GetParam().relay_sees) {
    // The client's error can be there before its close has reached the relay, so the loop has to
    // run on.
    ASSERT_TRUE(run_until([&] { return relay().closed.has_value(); }));
    EXPECT_EQ(*relay().closed, *GetParam().relay_sees);
  }
}

// Codes in the relay's view are HTTP/3's: 0x100 no error, 0x104 a critical stream closed, 0x10d an
// incomplete request. A case with after_request unset acts as soon as the connection exists,
// before any SETTINGS have gone out.
INSTANTIATE_TEST_SUITE_P(
    Answers, ConnectAnswerTest,
    ::testing::Values(
        ConnectCase{"NoSettings", false, [](RelaySide&) {},
                    "relay did not answer the WebTransport request",
                    "connection closed by peer (code 0x100)"},
        ConnectCase{"NoResponse", false, [](RelaySide& relay) { relay.send_settings(); },
                    "relay did not answer the WebTransport request", std::nullopt},
        ConnectCase{"NoWebTransport", false,
                    [](RelaySide& relay) {
                      // Datagrams without WebTransport; NoDatagrams below is the reverse. Together
                      // they show that the client insists on both settings.
                      relay.open_control(settings_opening({{h3::setting_id::kH3Datagram, 1}}));
                    },
                    "server does not support WebTransport",
                    "connection closed by peer (code 0x100)"},
        ConnectCase{
            "NoDatagrams", false,
            [](RelaySide& relay) {
              relay.open_control(settings_opening({{h3::setting_id::kEnableWebTransport, 1}}));
            },
            "server does not support WebTransport", std::nullopt},
        ConnectCase{
            "Refused", true,
            [](RelaySide& r) { r.write(0, h3::build_refusal_response(403, 0).value(), true); },
            "relay answered status 403", std::nullopt},
        ConnectCase{"StreamEndsWithoutResponse", true, [](RelaySide& r) { r.write(0, {}, true); },
                    "relay ended the CONNECT stream without a response",
                    "connection closed by peer (code 0x10d): relay ended the CONNECT stream "
                    "without a response"},
        ConnectCase{
            "GoawayBeforeTheRequest", false,
            [](RelaySide& relay) {
              // Both frames go out in one write, so the GOAWAY comes along with the SETTINGS that
              // would otherwise release the request.
              relay.open_control(concat({h3::server_control_stream_opening(), goaway_frame(0)}));
            },
            "relay is going away", std::nullopt},
        ConnectCase{"ControlStreamClosed", false,
                    [](RelaySide& relay) {
                      relay.send_settings();
                      // An empty write with FIN ends the control stream, which HTTP/3 requires to
                      // stay open as long as the connection.
                      relay.write(*relay.control_stream, {}, true);
                    },
                    "peer closed its control stream",
                    "connection closed by peer (code 0x104): peer closed its control stream"},
        ConnectCase{"ControlStreamWithoutSettings", false,
                    [](RelaySide& relay) {
                      // The byte 0 marks a control stream, so the client takes GOAWAY, type 0x7,
                      // as its first frame, where SETTINGS must stand.
                      relay.open_control(concat({Bytes{0}, goaway_frame(0)}));
                    },
                    "peer's control stream began with frame type 0x7, not SETTINGS", std::nullopt}),
    testing_support::CaseName{});

TEST_F(ClientWireTest, DatagramsBeforeTheAnswerAreHeldAndBounded) {
  start_connect();
  relay().send_settings();
  ASSERT_TRUE(run_until([&] { return relay().has_request(); }));
  // Numbered payloads show which datagrams were kept: the test expects the first
  // kMaxEarlyDatagrams of the 40, and those that come after the limit to be dropped.
  for (std::uint8_t i = 0; i < 40; ++i) relay().datagram(Bytes{0x00, i});
  relay().datagram(Bytes{0x01, 0xee});  // another session's: dropped
  // Gives the datagrams time to reach the client ahead of the 200; otherwise they would not count
  // as early.
  run_for(std::chrono::milliseconds(50));
  relay().accept();
  Connection* connection = connected();
  ASSERT_NE(connection, nullptr);
  for (std::uint8_t i = 0; i < kMaxEarlyDatagrams; ++i) {
    ASSERT_TRUE(connection->has_received());
    auto received = connection->take_received();
    ASSERT_TRUE(received.ok());
    EXPECT_EQ(received.value(), Bytes{i});
  }
  // Neither the datagrams over the limit nor the other session's 0xee may be left in the queue.
  EXPECT_FALSE(connection->has_received());
}

TEST_F(ClientWireTest, DatagramsOfOtherSessionsAreDropped) {
  Connection* connection = establish();
  ASSERT_NE(connection, nullptr);
  relay().datagram(Bytes{0x01, 0xaa});
  // 0x40 0x05 is the number 5 written as a two-byte varint, so this names stream 20. A client that
  // took the id for a single byte would misread it.
  relay().datagram(Bytes{0x40, 0x05, 0xbb});
  // Sent last, so when it comes out the client has had the other two before it.
  relay().datagram(Bytes{0x00, 0xcc});
  auto received = receive(*connection);
  ASSERT_TRUE(received && received->ok());
  EXPECT_EQ(received->value(), Bytes{0xcc});
  EXPECT_FALSE(connection->has_received());
}

TEST_F(ClientWireTest, DrainAndGoawayLeaveTheSessionWorking) {
  Connection* connection = establish();
  ASSERT_NE(connection, nullptr);
  relay().write(0, h3::encode_drain_session_frame());
  // GOAWAY with id 4 turns away requests from stream 4 upwards. The session on stream 0 lies below
  // that and has to go on.
  relay().write(*relay().control_stream, goaway_frame(4));
  // Lets the client handle both messages first, so that the exchange below really takes place
  // after them.
  run_for(std::chrono::milliseconds(50));
  relay().datagram(Bytes{0x00, 0x42});
  auto received = receive(*connection);
  ASSERT_TRUE(received && received->ok());
  EXPECT_EQ(received->value(), Bytes{0x42});
  ASSERT_TRUE(connection->send_datagram(Bytes{0x43}).ok());
  ASSERT_TRUE(run_until([&] { return !relay().datagrams.empty(); }));
  EXPECT_FALSE(relay().closed.has_value());
}

struct EndCase {
  const char* name;
  std::function<void(RelaySide&)> relay_plays;
  std::string error;
  std::optional<std::string> relay_sees;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class SessionEndTest : public ClientWireTest, public ::testing::WithParamInterface<EndCase> {};

// Whatever ends the session, a datagram received earlier must still be delivered; the error
// follows on the next receive.
TEST_P(SessionEndTest, EndsTheSessionAfterTheDatagramsBefore) {
  Connection* connection = establish();
  ASSERT_NE(connection, nullptr);
  relay().datagram(Bytes{0x00, 0x01});
  // The datagram must be in the client's queue before the relay acts, or the two could arrive in
  // either order.
  ASSERT_TRUE(run_until([&] { return connection->has_received(); }));
  GetParam().relay_plays(relay());
  auto first = receive(*connection);
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(first->value(), Bytes{0x01});
  auto ended = receive(*connection);
  ASSERT_TRUE(ended && !ended->ok());
  EXPECT_EQ(ended->error().text, GetParam().error);
  if (GetParam().relay_sees) {
    ASSERT_TRUE(run_until([&] { return relay().closed.has_value(); }));
    EXPECT_EQ(*relay().closed, *GetParam().relay_sees);
  }
}

// The two capsule cases differ in FIN as well as in reason: the capsule alone ends the session.
// Fin and Reset carry no capsule, so their text has no code. In the malformed datagram, eight
// bytes of 0xff are the largest varint, 2^62-1; times four that is beyond any stream id, and the
// connection closes with 0x33, HTTP/3's datagram error.
INSTANTIATE_TEST_SUITE_P(
    Ends, SessionEndTest,
    ::testing::Values(
        EndCase{"CloseCapsule",
                [](RelaySide& r) { r.write(0, h3::encode_close_session_frame(5, "bye"), true); },
                "relay closed the session (code 5: bye)", std::nullopt},
        EndCase{"CloseCapsuleWithoutReason",
                [](RelaySide& r) { r.write(0, h3::encode_close_session_frame(9), false); },
                "relay closed the session (code 9)", std::nullopt},
        EndCase{"Fin", [](RelaySide& r) { r.write(0, {}, true); }, "relay closed the session",
                std::nullopt},
        EndCase{"Reset", [](RelaySide& r) { (void)r.connection->reset_stream(0, 0x10c); },
                "relay closed the session", std::nullopt},
        EndCase{"ConnectionClose", [](RelaySide& r) { r.connection->close(0x100, "restart"); },
                "connection closed by peer (code 0x100): restart", std::nullopt},
        EndCase{"ControlStreamReset",
                [](RelaySide& r) { (void)r.connection->reset_stream(*r.control_stream, 0x100); },
                "peer reset its critical stream 3",
                "connection closed by peer (code 0x104): peer reset its critical stream 3"},
        EndCase{"DatagramBeyondTheStreamIdRange",
                [](RelaySide& r) { r.datagram(from_hex("ffffffffffffffff00")); },
                "relay sent a malformed datagram: HTTP datagram names a stream id beyond the "
                "valid range",
                "connection closed by peer (code 0x33): relay sent a malformed datagram: HTTP "
                "datagram names a stream id beyond the valid range"},
        EndCase{"ControlFrameOnTheSessionStream", [](RelaySide& r) { r.write(0, goaway_frame(0)); },
                "relay broke the session's stream: frame type 0x7 is not allowed on a CONNECT "
                "stream",
                std::nullopt}),
    testing_support::CaseName{});

}  // namespace
}  // namespace torvane::transport::testing
