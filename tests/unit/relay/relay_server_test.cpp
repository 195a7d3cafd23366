/*
 * Tests the layer between the WebTransport server and the relay core. Inbound events go into
 * RelayServer by direct calls, and what it asks of the server ends up in FakeServer's records; a
 * close is reported back into the glue at once. In the fixture, time is a now_ that the tests move
 * by hand, and overdue sessions are found on tick, so a test sets the time first and ticks after.
 * The checks draw on what was sent or closed, the relay's counters, and the log text caught in a
 * string stream.
 */
#include "relay/relay_server.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <asio/io_context.hpp>
#include <sstream>

#include "dhcp_testing.hpp"
#include "relay_harness.hpp"

namespace torvane::relay {
namespace {

using testing::Bytes;
using testing::register_datagram;
using testing::text_of;
using namespace std::chrono_literals;

// Records what the glue asks of the server; reports closes back at once, as a server may.
class FakeServer final : public transport::WebTransportServer {
 public:
  explicit FakeServer(transport::ServerSessionHandler& handler) : handler_(handler) {}

  asio::ip::udp::endpoint local_endpoint() const override { return {}; }

  Result<void> send_datagram(transport::SessionId id,
                             std::span<const std::uint8_t> payload) override {
    // A refused send leaves no trace in sent, so a test with refuse_sends set has to look at the
    // log.
    if (refuse_sends) return Error{"connection is closing"};
    sent[id].emplace_back(payload.begin(), payload.end());
    return {};
  }

  void close_session(transport::SessionId id, std::uint32_t code,
                     std::string_view reason) override {
    // Recorded before the handler is told, and with the reason copied, since a string_view need
    // not outlive the call. The handler then runs inside close_session, so the glue gets
    // on_session_closed while it is still busy with the call that asked for the close.
    closes.push_back({id, code, std::string(reason)});
    handler_.on_session_closed(id, Error{"closed by us: " + std::string(reason)});
  }

  void go_away() override { ++go_aways; }

  transport::ServerStats stats() const override { return {}; }

  struct Close {
    transport::SessionId id;
    std::uint32_t code;
    std::string reason;
  };

  bool refuse_sends = false;
  // Datagrams by receiving session, in sending order. Reading with sent[id] adds an empty entry
  // for a session that got nothing, so such a lookup is valid and yields an empty list.
  std::map<transport::SessionId, std::vector<Bytes>> sent;
  std::vector<Close> closes;
  int go_aways = 0;

 private:
  transport::ServerSessionHandler& handler_;
};

// The glue and the server need each other. server_ is declared after glue_ because it takes a
// reference to it, and the glue learns of the server only through attach in the constructor's
// body, once both exist. The logger passes everything from trace up, so no line a test looks for
// is filtered by level.
class RelayServerTest : public ::testing::Test {
 protected:
  RelayServerTest()
      : logger_("torvane::relay", std::make_shared<spdlog::sinks::ostream_sink_st>(log_)),
        glue_({}, logger_, [this] { return now_; }),
        server_(glue_) {
    logger_.set_level(spdlog::level::trace);
    glue_.attach(&server_);
  }

  asio::ip::udp::endpoint peer(unsigned short port) {
    return {asio::ip::make_address("127.0.0.1"), port};
  }
  // Inbound: hands the glue a datagram as if session id had sent it. What the relay sends out is
  // in server_.sent.
  void send(transport::SessionId id, const Bytes& datagram) {
    glue_.on_session_datagram(id, datagram);
  }
  std::string log() const { return log_.str(); }

  Clock::time_point now_ = Clock::time_point{} + 1000h;
  std::ostringstream log_;
  spdlog::logger logger_;
  RelayServer glue_;
  FakeServer server_;
};

const MacAddress kMacA{0x52, 0x54, 0x00, 0x0a, 0xff, 0x01};
const MacAddress kMacB{0x52, 0x54, 0x00, 0x0b, 0x00, 0x02};

TEST_F(RelayServerTest, RegisterIsAnsweredThroughTheServerAndLogged) {
  glue_.on_session_open(7, peer(5000));
  send(7, register_datagram(kMacA));
  ASSERT_EQ(server_.sent[7].size(), 1u);
  EXPECT_EQ(text_of(server_.sent[7][0]), R"({"type":"Assigned","ip":[10,0,0,2]})");
  EXPECT_NE(log().find("session 7 opened from 127.0.0.1:5000"), std::string::npos) << log();
  EXPECT_NE(log().find("session 7: assigned 52:54:00:0a:ff:01 -> 10.0.0.2"), std::string::npos)
      << log();
}

TEST_F(RelayServerTest, FramesAreSwitchedToTheRightSession) {
  glue_.on_session_open(1, peer(5001));
  glue_.on_session_open(2, peer(5002));
  send(1, register_datagram(kMacA));
  send(2, register_datagram(kMacB));
  // Drops the two Assigned answers, so that what is recorded from here on is switched traffic.
  server_.sent.clear();
  const Bytes frame_datagram = [] {
    Bytes d{0x01};
    const Bytes frame = testing::ethernet_frame(kMacB, kMacA, 60);
    d.insert(d.end(), frame.begin(), frame.end());
    return d;
  }();
  send(1, frame_datagram);
  // Session 2 gets the same bytes session 1 sent, leading 0x01 included, and the sender gets no
  // copy.
  EXPECT_EQ(server_.sent[2], std::vector<Bytes>{frame_datagram});
  EXPECT_TRUE(server_.sent[1].empty());
}

TEST_F(RelayServerTest, ClosedSessionsAreForgottenAndLoggedWithPeerAndReason) {
  glue_.on_session_open(3, peer(5003));
  send(3, register_datagram(kMacA));
  glue_.on_session_closed(3, Error{"peer closed the session (code 0)"});
  // The glue and the relay core are asked separately, so a session left behind in either one would
  // show.
  EXPECT_EQ(glue_.open_sessions(), 0u);
  EXPECT_EQ(glue_.relay().session_count(), 0u);
  EXPECT_NE(log().find("session 3 from 127.0.0.1:5003 closed: peer closed the session (code 0)"),
            std::string::npos)
      << log();
}

TEST_F(RelayServerTest, SilentSessionsAreClosedOnTick) {
  glue_.on_session_open(4, peer(5004));
  glue_.on_session_open(5, peer(5005));
  // No tick runs during these 30 s. One would close session 5 as well, which registers long after
  // the 10 s grace; the grace is enforced on tick. Session 4 ends up past both limits,
  // unregistered and silent for 45 s, and silence is the cause reported.
  now_ += 30s;
  send(5, register_datagram(kMacA));  // keeps 5 alive
  now_ += 15s;                        // 45 s since 4 was heard
  glue_.tick();
  ASSERT_EQ(server_.closes.size(), 1u);
  EXPECT_EQ(server_.closes[0].id, 4u);
  EXPECT_EQ(server_.closes[0].code, kCloseTimedOut);
  EXPECT_EQ(glue_.open_sessions(), 1u);
  EXPECT_EQ(glue_.relay().session_count(), 1u);
  EXPECT_NE(log().find("session 4 timed out: no datagram for 45 s"), std::string::npos) << log();

  glue_.tick();  // nothing more is due
  EXPECT_EQ(server_.closes.size(), 1u);
}

TEST_F(RelayServerTest, ShutDownSaysGoAwayThenClosesEverySession) {
  for (transport::SessionId id : {10, 11, 12}) glue_.on_session_open(id, peer(6000));
  // FakeServer reports each close back before close_session returns, so sessions end while
  // shut_down is still closing the others. Exactly three closes show that none is skipped or
  // closed twice.
  glue_.shut_down();
  EXPECT_EQ(server_.go_aways, 1);
  ASSERT_EQ(server_.closes.size(), 3u);
  for (const auto& close : server_.closes) EXPECT_EQ(close.code, kCloseShuttingDown);
  EXPECT_EQ(glue_.open_sessions(), 0u);
  EXPECT_EQ(glue_.relay().session_count(), 0u);
}

TEST_F(RelayServerTest, RefusedSendsAreLoggedNotFatal) {
  server_.refuse_sends = true;
  glue_.on_session_open(8, peer(5008));
  // The Assigned cannot be sent, yet the session stays in the relay: a failed send costs that
  // datagram, not the session.
  send(8, register_datagram(kMacA));
  EXPECT_NE(log().find("session 8: datagram of"), std::string::npos) << log();
  EXPECT_NE(log().find("connection is closing"), std::string::npos) << log();
  EXPECT_EQ(glue_.relay().session_count(), 1u);
}

TEST_F(RelayServerTest, Ipv6PeersAreShownInBrackets) {
  glue_.on_session_open(9, {asio::ip::make_address("::1"), 7000});
  // The brackets keep the port apart from the colons of the address itself.
  EXPECT_NE(log().find("session 9 opened from [::1]:7000"), std::string::npos) << log();
}

// Searches on from one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The client behind a session taken over must hear of it: the close carries a code and a reason
// its log shows.
TEST_F(RelayServerTest, SessionTakenOverIsClosedWithItsOwnCodeAndReason) {
  glue_.on_session_open(1, peer(5001));
  send(1, register_datagram(kMacA));
  // Longer than the 20 s of silence after which a holder can be displaced. The newcomer comes from
  // another port but the same address, and that is enough to count as the same source.
  now_ += 21s;
  glue_.on_session_open(2, peer(5002));
  send(2, register_datagram(kMacA));
  // No tick was needed: the close reaches the server while session 2's Register is being handled.
  ASSERT_EQ(server_.closes.size(), 1u);
  EXPECT_EQ(server_.closes[0].id, 1u);
  EXPECT_EQ(server_.closes[0].code, kCloseTakenOver);
  EXPECT_EQ(server_.closes[0].reason, "MAC registered by a newer session");
  EXPECT_EQ(glue_.open_sessions(), 1u);
  EXPECT_NE(log().find("session 1 closed: 52:54:00:0a:ff:01 taken over by session 2 after 21000 ms "
                       "of silence"),
            std::string::npos)
      << log();
  EXPECT_EQ(server_.sent[2].size(), 1u) << "the newcomer got its Assigned";
}

TEST_F(RelayServerTest, SessionNotRegisteredInTimeIsClosed) {
  glue_.on_session_open(1, peer(5001));
  // The heartbeat at 9 s shows the session is alive but does not extend the grace. At 10 s it was
  // heard from only 1 s ago, so the close can come only from the missing registration.
  now_ += 9s;
  send(1, testing::control_datagram(R"({"type":"Heartbeat"})"));
  glue_.tick();
  EXPECT_TRUE(server_.closes.empty());
  now_ += 1s;
  glue_.tick();
  ASSERT_EQ(server_.closes.size(), 1u);
  EXPECT_EQ(server_.closes[0].code, kCloseNotRegistered);
  EXPECT_EQ(server_.closes[0].reason, "not registered in time");
  EXPECT_NE(log().find("session 1 closed: not registered within 10 s"), std::string::npos) << log();
}

// A client repeating what the relay refuses gets one log line a second per cause, and the next
// line says how many were left out.
TEST_F(RelayServerTest, RefusalsAreLoggedAtMostOnceASecondPerCause) {
  glue_.on_session_open(1, peer(5001));
  send(1, register_datagram(kMacA));
  glue_.on_session_open(2, peer(5002));
  // Hides the kMacB at namespace scope; this one differs from kMacA in its last byte alone.
  const MacAddress kMacB{0x52, 0x54, 0x00, 0x0a, 0xff, 0x02};
  send(2, register_datagram(kMacB));
  const Bytes spoofed = protocol::make_frame_datagram(
      testing::ethernet_frame(kBroadcastMac, kMacA, 60));  // A's MAC, from session 2
  // now_ stands still, so all 200 datagrams fall into the same second. The two causes are limited
  // apart: each gets its own first line, and neither uses up the other's.
  for (int i = 0; i < 100; ++i) {
    send(2, spoofed);
    send(2, register_datagram(kBroadcastMac));
  }
  const std::string spoof_line =
      "session 2: frame dropped: source 52:54:00:0a:ff:01 belongs to session 1";
  EXPECT_EQ(occurrences(log(), spoof_line), 1u) << log();
  EXPECT_EQ(occurrences(log(), "Register for ff:ff:ff:ff:ff:ff refused: not a unicast MAC"), 1u)
      << log();
  // The limit for the cause has run out, so the 101st spoofed frame is logged again. Of the first
  // 100 one was logged, which leaves the 99 the line mentions; the counters miss none and reach
  // 101.
  now_ += 1s;
  send(2, spoofed);
  EXPECT_EQ(occurrences(log(), spoof_line), 2u) << log();
  EXPECT_NE(log().find("(99 more since the last such line)"), std::string::npos) << log();
  EXPECT_EQ(glue_.relay().counters().drops.source_held_elsewhere, 101u);
  EXPECT_EQ(glue_.relay().counters().drops.register_not_unicast, 100u);
  EXPECT_EQ(server_.sent[1].size(), 1u) << "session 1 got its Assigned and nothing else";
}

TEST(RelayServerEcho, DataDatagramsGoBackToTheirSender) {
  std::ostringstream log;
  spdlog::logger logger("torvane::relay", std::make_shared<spdlog::sinks::ostream_sink_st>(log));
  RelayConfig config;
  config.echo = true;
  RelayServer glue(std::move(config), logger);
  FakeServer server(glue);
  glue.attach(&server);
  glue.on_session_open(1, {});
  // Two bytes after the type are far too few for an Ethernet header, and session 1 never
  // registered. The datagram comes back all the same, so echo depends on neither.
  const Bytes datagram{0x01, 0xaa, 0xbb};
  glue.on_session_datagram(1, datagram);
  EXPECT_EQ(server.sent[1], std::vector<Bytes>{datagram});
}

// Served in turns, a flooding session's datagrams wait behind every other session's next one,
// and past its share of the inbox it loses its own.
TEST_F(RelayServerTest, InTurnsAQuietSessionIsServedAheadOfAFlood) {
  asio::io_context io;
  // From here on datagrams wait in the inbox until io runs, so even the Registers below have no
  // effect before io.run().
  glue_.serve_in_turns(io.get_executor());
  glue_.on_session_open(1, peer(5001));
  glue_.on_session_open(2, peer(5002));
  glue_.on_session_open(3, peer(5003));
  for (transport::SessionId id : {1, 2, 3}) {
    send(id, register_datagram({0x52, 0x54, 0, 0, 0, static_cast<std::uint8_t>(id)}));
  }
  io.run();
  // run() leaves the context stopped once it is out of work, and a stopped context runs nothing,
  // so run_one below would return 0 without this.
  io.restart();
  server_.sent.clear();

  const Bytes flood = [] {
    Bytes d{0x01};
    const Bytes frame = testing::ethernet_frame(kBroadcastMac, {0x52, 0x54, 0, 0, 0, 1}, 60);
    d.insert(d.end(), frame.begin(), frame.end());
    return d;
  }();
  const Bytes unicast = [] {
    Bytes d{0x01};
    const Bytes frame =
        testing::ethernet_frame({0x52, 0x54, 0, 0, 0, 3}, {0x52, 0x54, 0, 0, 0, 2}, 60);
    d.insert(d.end(), frame.begin(), frame.end());
    return d;
  }();
  // Twice what session 1 may have waiting.
  const std::size_t kept = kInboxPerSessionBytes / FairInbox::charge(flood.size());
  for (std::size_t i = 0; i < 2 * kept; ++i) send(1, flood);
  send(2, unicast);
  EXPECT_TRUE(server_.sent[3].empty()) << "nothing is handled before the executor runs";

  ASSERT_EQ(io.run_one(), 1u);  // one drain
  ASSERT_FALSE(server_.sent[3].empty());
  // The first round takes one datagram from each waiting session. Session 1's broadcast reaches
  // session 3 as entry 0 and session 2's frame follows as entry 1, although the whole flood was
  // queued before it.
  EXPECT_EQ(server_.sent[3][1], unicast) << "the pair's frame came in the first round";
  io.run();
  // Of the flood kept, storm control let one second's burst through.
  EXPECT_EQ(server_.sent[3].size(), 1000u + 1);
  EXPECT_EQ(glue_.relay().counters().drops.inbox_full, kept);
  EXPECT_EQ(glue_.relay().counters().drops.flood_over_rate, kept - 1000);
  EXPECT_NE(log().find("session 1: datagram dropped: " + std::to_string(kept) +
                       " of its datagrams wait already"),
            std::string::npos)
      << log();
}

TEST_F(RelayServerTest, RuleLinesForFloodsPartialFramesAndRefusedSessions) {
  glue_.on_session_open(1, peer(5001));
  glue_.on_session_open(2, peer(5002));
  send(1, register_datagram(kMacA));
  send(2, register_datagram(kMacB));
  Bytes flood{0x01};
  const Bytes frame = testing::ethernet_frame(kBroadcastMac, kMacA, 60);
  flood.insert(flood.end(), frame.begin(), frame.end());
  // One more than the 1000 broadcasts allowed at a single instant, so exactly the last is dropped.
  for (int i = 0; i < 1001; ++i) send(1, flood);
  // Type 2, frame id 1, chunk 0 of 3, with no payload. At the tick 6 s later it is past the 5000
  // ms time-out, while both sessions are still far from 45 s of silence.
  send(1, Bytes{0x02, 0x00, 0x01, 0x00, 0x03});  // a partial frame that never completes
  now_ += 6s;
  glue_.tick();
  // The refused session has no id, so its line names the peer alone. The 4 in that line is not a
  // count of what this test opened, which is two sessions.
  glue_.on_session_refused(peer(5003), transport::SessionRefusal::TooManyOnConnection);

  for (const char* line :
       {"session 1: flooded frame dropped: over its storm-control rate of 1000 broadcast",
        "session 1: 1 partial frame(s) dropped: untouched for 5000 ms",
        "session from 127.0.0.1:5003 refused: its connection holds 4 session(s) already"}) {
    EXPECT_NE(log().find(line), std::string::npos) << line << "\n" << log();
  }
  EXPECT_EQ(glue_.relay().counters().drops.flood_over_rate, 1u);
  EXPECT_EQ(glue_.relay().counters().drops.reassembly_expired, 1u);
  EXPECT_EQ(glue_.relay().counters().sessions_refused_per_connection, 1u);
}

// Admission through the glue: each refusal is counted and logged without the token, and the
// places a session holds come back when it ends.
TEST_F(RelayServerTest, AdmissionRefusesCountsAndGivesPlacesBack) {
  AccessRules rules;
  rules.tokens = {"sesame-4242"};
  rules.max_sessions_per_token = 1;
  glue_.set_access_rules(rules);
  // Returns the HTTP status a request is refused with, or nullopt if it is admitted. Admission
  // comes before the session is open; on_session_open follows separately.
  const auto ask = [&](transport::SessionId id, const char* path, unsigned short port) {
    return glue_.admit_session(
        id,
        transport::SessionRequest{
            .path = path, .authority = "relay:4433", .origin = std::nullopt, .peer = peer(port)});
  };
  EXPECT_EQ(ask(1, "/", 5000), 401);
  EXPECT_EQ(ask(2, "/?token=sesame-4243", 5000), 403);
  EXPECT_EQ(ask(3, "/?token=sesame-4242", 5000), std::nullopt);
  glue_.on_session_open(3, peer(5000));
  // Session 3 holds the token's single place, so the right token is refused as well, even from
  // another port. Once session 3 closes, the same request is admitted.
  EXPECT_EQ(ask(4, "/?token=sesame-4242", 5001), 429);
  glue_.on_session_closed(3, Error{"gone"});
  EXPECT_EQ(ask(5, "/?token=sesame-4242", 5001), std::nullopt);
  // This refusal is made outside admit_session and only reported to the glue, which counts and
  // logs it along with its own.
  glue_.on_request_refused(peer(5002), 431, "request headers too large: 40000 bytes");

  const AdmissionCounters& counted = glue_.admission_counters();
  EXPECT_EQ(counted.no_token, 1u);
  EXPECT_EQ(counted.wrong_token, 1u);
  EXPECT_EQ(counted.token_full, 1u);
  EXPECT_EQ(counted.headers_too_large, 1u);
  EXPECT_NE(log().find("session request from 127.0.0.1:5000 refused with 401: no token"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("refused with 429: its token holds 1 sessions"), std::string::npos) << log();
  EXPECT_NE(log().find("request from 127.0.0.1:5002 refused with 431"), std::string::npos) << log();
  // Looks for the start that the valid and the wrong token share, so a leak of either would be
  // found.
  EXPECT_EQ(log().find("sesame"), std::string::npos) << log();
}

TEST(RelayServerDhcp, DroppedRequestsAreLoggedAtMostOnceASecondPerCause) {
  std::ostringstream log;
  spdlog::logger logger("torvane::relay", std::make_shared<spdlog::sinks::ostream_sink_st>(log));
  Clock::time_point now = Clock::time_point{} + 1000h;
  RelayConfig config;
  config.dhcp.enabled = true;
  RelayServer glue(std::move(config), logger, [&] { return now; });
  FakeServer server(glue);
  glue.attach(&server);
  glue.on_session_open(1, {asio::ip::make_address("127.0.0.1"), 5001});
  glue.on_session_datagram(1, register_datagram(kMacA));

  const MacAddress other{0x52, 0x54, 0x00, 0x0c, 0x00, 0x03};
  Bytes bad_cookie = testing::dhcp_request_message({.chaddr = kMacA});
  // The magic cookie follows the 236 bytes of fixed BOOTP fields, so index 237 is its second byte.
  // The rest of the message stays as it was.
  bad_cookie[237] = 0;
  Bytes oversize = testing::dhcp_request_message({.chaddr = kMacA});
  // Longer than the 1500 bytes of an Ethernet MTU even before headers are added, so the frame
  // built from it goes through the chunked branch below and is judged only after reassembly.
  oversize.resize(1600, 0);
  const std::pair<Bytes, std::string> cases[] = {
      {testing::client_request(other, {}),
       "session 1: DHCP request dropped: 52:54:00:0c:00:03 is not its registered MAC"},
      {testing::dhcp_request_frame({.source = kMacA}, bad_cookie),
       "session 1: DHCP request dropped: malformed, no DHCP magic cookie"},
      {testing::dhcp_request_frame({.source = kMacA}, oversize),
       "session 1: DHCP request dropped: longer than an MTU"},
      {testing::client_request(kMacA, {.giaddr = {10, 0, 0, 40}}),
       "session 1: DHCP message not answered: forwarded by a DHCP relay agent"},
  };
  // Three rounds of four requests at one instant: each cause is logged once, while the four
  // counters add up to 12. The round number serves as frame id, so chunks of different rounds do
  // not share one.
  for (int i = 0; i < 3; ++i) {
    for (const auto& [frame, line] : cases) {
      if (protocol::needs_chunks(frame.size())) {
        for (const Bytes& chunk :
             protocol::make_chunk_datagrams(frame, static_cast<std::uint16_t>(i))) {
          glue.on_session_datagram(1, chunk);
        }
      } else {
        glue.on_session_datagram(1, protocol::make_frame_datagram(frame));
      }
    }
  }
  for (const auto& [frame, line] : cases) EXPECT_EQ(occurrences(log.str(), line), 1u) << log.str();
  EXPECT_EQ(server.sent[1].size(), 1u) << "session 1 got its Assigned and nothing else";
  const DropCounters& drops = glue.relay().counters().drops;
  EXPECT_EQ(drops.dhcp_foreign_client + drops.dhcp_malformed + drops.dhcp_oversize +
                drops.dhcp_unsupported,
            12u);
}

}  // namespace
}  // namespace torvane::relay
