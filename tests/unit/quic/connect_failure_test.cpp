/*
 * Exercises connection attempts that go wrong on loopback, together with close neighbours that
 * must succeed. The client-side tests compare the error text of the connect result word for word,
 * so that wording is part of what is checked. The parameterised refusals vary the server's
 * certificate or the client's pin; others swap the server for a closed port or a mute socket. The
 * last two look at the server instead: raw packets go out from a plain UDP socket, and it must
 * keep serving or answer with exact bytes.
 */
#include <array>

#include "../common/case_name.hpp"
#include "quic_test_support.hpp"

namespace torvane::transport::quic::testing {
namespace {

using std::chrono::hours;

// wrong_pin spoils the client's pin, while server_certificate changes what the server presents, so
// a row can break either side of the check.
struct FailureCase {
  const char* name;
  tls::CertificateOptions server_certificate;
  bool wrong_pin = false;
  const char* error;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class PinnedHandshake : public QuicTest, public ::testing::WithParamInterface<FailureCase> {};

// The certificate is generated per case and its true hash is the pin, so in the rows without
// wrong_pin the hash matches and the refusal must come from the validity period or the key type.
TEST_P(PinnedHandshake, RefusalReachesTheConnectResult) {
  const FailureCase& c = GetParam();
  auto certificate = tls::ServerCertificate::generate(c.server_certificate);
  ASSERT_TRUE(certificate.ok()) << certificate.error().text;
  start_server({}, *certificate);
  tls::Sha256Digest pin = certificate->leaf_sha256();
  // One flipped bit in the last byte is enough, which also shows that the comparison reaches the
  // end of the digest.
  if (c.wrong_pin) pin[31] ^= 0x80;
  ClientOptions options{tls::ClientTlsConfig{"127.0.0.1", tls::PinnedCheck{{pin}}}, {}};

  RecordingHandler handler;
  auto connection = connect_to(server_endpoint(), options, handler);
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error().text, c.error);
  // A failed attempt is told through the connect result alone: the handler hears neither a
  // handshake nor a close, so a caller does not handle the same failure twice.
  EXPECT_EQ(handler.handshakes, 0);
  EXPECT_FALSE(handler.closed.has_value());
  // The server hears the alert and forgets the attempt.
  ASSERT_TRUE(run_until([&] { return server_->connection_count() == 0; }));
  EXPECT_TRUE(server_handlers_.empty());
}

tls::CertificateOptions valid_for(std::chrono::seconds validity) {
  tls::CertificateOptions options;
  options.validity = validity;
  return options;
}

tls::CertificateOptions with_key(tls::KeyType type) {
  tls::CertificateOptions options;
  options.key_type = type;
  return options;
}

// The pinned check has rules beyond the hash: 15 days is one over the limit of 14, and an RSA key
// is turned down although its pin is right.
INSTANTIATE_TEST_SUITE_P(
    Refusals, PinnedHandshake,
    ::testing::Values(FailureCase{"wrong_pin", {}, true, "certificate hash mismatch"},
                      FailureCase{"fifteen_days", valid_for(hours(24 * 15)), false,
                                  "certificate validity period longer than 14 days"},
                      FailureCase{"rsa", with_key(tls::KeyType::rsa_2048), false,
                                  "certificate key is not ECDSA P-256"}),
    testing_support::CaseName{});

// The other side of the fifteen_days case: the limit is inclusive, so a validity of exactly 14 *
// 24 hours passes.
TEST_F(QuicTest, ExactlyFourteenDaysIsAccepted) {
  auto certificate = tls::ServerCertificate::generate(valid_for(hours(24 * 14)));
  ASSERT_TRUE(certificate.ok());
  start_server({}, *certificate);
  RecordingHandler handler;
  auto connection = connect_to(
      server_endpoint(),
      ClientOptions{
          tls::ClientTlsConfig{"localhost", tls::PinnedCheck{{certificate->leaf_sha256()}}}, {}},
      handler);
  EXPECT_TRUE(connection.ok()) << connection.error().text;
}

// The fixture's certificate is signed by itself and no trust anchor is given here, so the standard
// check has no issuer to rely on.
TEST_F(QuicTest, StandardCheckRefusesASelfSignedServer) {
  start_server();
  RecordingHandler handler;
  auto connection = connect_to(
      server_endpoint(), ClientOptions{tls::ClientTlsConfig{"localhost", tls::StandardCheck{}}, {}},
      handler);
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error().text,
            "The certificate is NOT trusted. The certificate issuer is unknown.");
}

TEST_F(QuicTest, StandardCheckAcceptsAServerItTrusts) {
  // The server's own self-signed certificate as the only trust anchor: a chain of one.
  start_server();
  RecordingHandler handler;
  auto connection = connect_to(
      server_endpoint(),
      ClientOptions{
          tls::ClientTlsConfig{"127.0.0.1",
                               tls::StandardCheck{std::nullopt, certificate_->certificate_pem()}},
          {}},
      handler);
  EXPECT_TRUE(connection.ok()) << connection.error().text;
}

TEST_F(QuicTest, ClosedPortFailsAsRefused) {
  asio::ip::udp::endpoint closed;
  {
    // Binding to port 0 lets the system pick a free port; when the probe goes out of scope the
    // port has no listener, yet its number is known to have been usable.
    asio::ip::udp::socket probe(io_,
                                asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = probe.local_endpoint();
  }
  RecordingHandler handler;
  // Well before the handshake time-out, which would say "handshake timed out" instead.
  auto connection = connect_to(closed, pinned_options(), handler);
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error().text, "connection refused");
}

TEST_F(QuicTest, SilentServerTimesOutTheHandshake) {
  // This socket stays bound for the whole test but is never read. The port therefore counts as
  // open, no refusal comes back, and the client's own 300 ms limit has to end the attempt.
  asio::ip::udp::socket silent(io_,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ConnectionSettings impatient;
  impatient.handshake_timeout = std::chrono::milliseconds(300);
  RecordingHandler handler;
  auto connection = connect_to(silent.local_endpoint(), pinned_options(impatient), handler);
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error().text, "handshake timed out");
}

TEST_F(QuicTest, GarbageDoesNotHurtTheServer) {
  start_server();
  asio::ip::udp::socket junk(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // From an empty datagram to full-size noise: the lengths matter as much as the contents, since a
  // parser may fail on a missing byte before it looks at a value.
  std::vector<Bytes> packets{
      {}, {0x00}, pattern(20), pattern(1200), Bytes(1200, 0xff),
  };
  // Looks like an Initial of QUIC v1 with a sane header and a body of noise.
  Bytes initial(1200, 0x5a);
  // A long header of type Initial, version 1, and a destination connection ID length of 8; the
  // 0x5a filler then supplies the ID itself.
  const std::array<std::uint8_t, 6> head{0xc0, 0x00, 0x00, 0x00, 0x01, 0x08};
  std::copy(head.begin(), head.end(), initial.begin());
  packets.push_back(initial);
  for (const auto& packet : packets) junk.send_to(asio::buffer(packet), server_endpoint());
  io_.poll();

  Client& client = connect_client(pinned_options());
  ASSERT_NE(client.connection, nullptr);
  ASSERT_TRUE(client.connection->send_datagram(text_bytes("still here")).ok());
  ASSERT_TRUE(run_until([&] { return client.handler->datagrams.size() == 1; }));
  // The one connection is the real client's, so none of the junk may leave an attempt behind. The
  // wait allows for one that is still being cleared away.
  ASSERT_TRUE(run_until([&] { return server_->connection_count() == 1; }));
}

TEST_F(QuicTest, UnknownVersionGetsVersionNegotiation) {
  start_server();
  asio::ip::udp::socket probe(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Padded to 1200 bytes, the least size of a client's first datagram in QUIC; a server may ignore
  // an unknown version in a smaller one.
  Bytes packet(1200, 0);
  // The version follows the 0x?a?a?a?a pattern that QUIC reserves for forcing negotiation, so no
  // real version will ever claim it. The two connection IDs differ so that the answer shows which
  // one was echoed.
  const std::array<std::uint8_t, 15> head{0xc0, 0x1a, 0x2a, 0x3a, 0x4a,  // long header, version
                                          0x04, 1,    2,    3,    4,     // DCID
                                          0x04, 5,    6,    7,    8};    // SCID
  std::copy(head.begin(), head.end(), packet.begin());
  probe.send_to(asio::buffer(packet), server_endpoint());

  std::array<std::uint8_t, 1500> answer{};
  std::size_t size = 0;
  probe.async_receive(asio::buffer(answer), [&](std::error_code, std::size_t n) { size = n; });
  ASSERT_TRUE(run_until([&] { return size > 0; }));
  // One flag byte, four of version and two ID lengths make 7; two 4-byte connection IDs make 8; at
  // least one offered version adds 4. The checks below index into the answer and rely on these 19
  // bytes.
  ASSERT_GE(size, 7u + 8u + 4u);
  EXPECT_EQ(answer[0] & 0x80, 0x80);
  EXPECT_EQ((std::array<std::uint8_t, 4>{answer[1], answer[2], answer[3], answer[4]}),
            (std::array<std::uint8_t, 4>{0, 0, 0, 0}));  // version 0: negotiation
  // Our SCID comes back as DCID, and QUIC v1 is on offer.
  EXPECT_EQ(answer[5], 4);
  EXPECT_EQ((std::array<std::uint8_t, 4>{answer[6], answer[7], answer[8], answer[9]}),
            (std::array<std::uint8_t, 4>{5, 6, 7, 8}));
  // The list of versions runs to the end of the packet, so its last entry is the last four bytes.
  // The test thus expects version 1 in the final place, not just somewhere in the list.
  const Bytes tail(answer.begin() + size - 4, answer.begin() + size);
  EXPECT_EQ(tail, (Bytes{0, 0, 0, 1}));
}

}  // namespace
}  // namespace torvane::transport::quic::testing
