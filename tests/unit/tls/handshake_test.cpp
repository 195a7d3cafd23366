// Client and server sessions against each other over TLS 1.3 on in-memory pipes: the same set-up
// QUIC uses, minus QUIC, so the certificate checks can be seen failing and passing for real.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "transport/tls/certificate.hpp"
#include "transport/tls/client_tls_session.hpp"
#include "transport/tls/server_session.hpp"

namespace torvane::transport::tls {
namespace {

// Two TLS sessions are joined by a pair of byte queues: a PipeEnd reads one queue and writes the
// other, and push and pull are the GnuTLS transport callbacks that do it. handshake() creates both
// sessions, steps the two ends in turn on one thread while either still wants input, and gathers
// the results into an Outcome. Most tests just choose a certificate and a ClientTlsConfig and
// compare that Outcome. The TrustedAuthority fixture adds a test root and a leaf issued by it, so
// that StandardCheck can also be seen to accept.
struct PipeEnd {
  gnutls_session_t session = nullptr;
  std::deque<unsigned char>* in = nullptr;
  std::deque<unsigned char>* out = nullptr;
};

// The queue grows as needed, so a write is taken whole and never has to be retried.
ssize_t push(gnutls_transport_ptr_t pointer, const void* data, size_t size) {
  auto* end = static_cast<PipeEnd*>(pointer);
  const auto* bytes = static_cast<const unsigned char*>(data);
  end->out->insert(end->out->end(), bytes, bytes + size);
  return static_cast<ssize_t>(size);
}

ssize_t pull(gnutls_transport_ptr_t pointer, void* data, size_t size) {
  auto* end = static_cast<PipeEnd*>(pointer);
  if (end->in->empty()) {
    // GnuTLS takes the error from the session. EAGAIN makes gnutls_handshake return GNUTLS_E_AGAIN
    // so that the other end can run; a return of 0 would mean end of stream instead.
    gnutls_transport_set_errno(end->session, EAGAIN);
    return -1;
  }
  // GnuTLS may ask for less than is queued: 5 bytes asked of 300 leave 295 for the next call.
  const size_t count = std::min(size, end->in->size());
  std::copy_n(end->in->begin(), count, static_cast<unsigned char*>(data));
  end->in->erase(end->in->begin(), end->in->begin() + static_cast<std::ptrdiff_t>(count));
  return static_cast<ssize_t>(count);
}

struct Outcome {
  // Both results start as pending, so the loop in handshake() calls each side at least once. An
  // Outcome returned early keeps this negative value and cannot pass for success, which is 0.
  int client = GNUTLS_E_AGAIN;
  int server = GNUTLS_E_AGAIN;
  std::optional<std::string> client_failure;
  std::string server_name_seen;
  std::string alpn;
};

// Codes after which gnutls_handshake must be called again; 0 or another negative value is final.
bool pending(int rv) { return rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED; }

Outcome handshake(const ServerCertificate& certificate, const ClientTlsConfig& config) {
  Outcome outcome;
  auto credentials = ServerCredentials::create(certificate);
  EXPECT_TRUE(credentials.ok());
  auto server = ServerSession::create(credentials.value(), nullptr, nullptr);
  auto client = ClientTlsSession::create(config, nullptr, nullptr);
  EXPECT_TRUE(server.ok() && client.ok());
  if (!server.ok() || !client.ok()) return outcome;

  std::deque<unsigned char> to_server;
  std::deque<unsigned char> to_client;
  // The queues are crossed: what one end writes is what the other reads.
  PipeEnd client_end{client.value()->native_handle(), &to_client, &to_server};
  PipeEnd server_end{server.value()->native_handle(), &to_server, &to_client};
  for (PipeEnd* end : {&client_end, &server_end}) {
    // GnuTLS keeps this raw pointer and hands it to push and pull, so the PipeEnd must stay where
    // it is while the handshake runs.
    gnutls_transport_set_ptr(end->session, end);
    gnutls_transport_set_push_function(end->session, push);
    gnutls_transport_set_pull_function(end->session, pull);
  }
  // A side that has finished or failed is not called again, while the other goes on with what is
  // already queued. The limit of 50 rounds turns a stalled handshake into a failed expectation
  // instead of a hang.
  for (int round = 0; round < 50 && (pending(outcome.client) || pending(outcome.server)); ++round) {
    // The client goes first because TLS opens with its hello; the server would find an empty
    // queue.
    if (pending(outcome.client)) outcome.client = gnutls_handshake(client_end.session);
    if (pending(outcome.server)) outcome.server = gnutls_handshake(server_end.session);
  }
  outcome.client_failure = client.value()->certificate_failure();

  char name[256] = {};
  // Holds the buffer's capacity going in and the name's length coming out, 9 for "localhost".
  size_t name_size = sizeof name;
  unsigned type = 0;
  // Without a server name from the client the call fails and server_name_seen stays empty, which
  // is what SniOnlyForDnsNames expects for addresses.
  if (gnutls_server_name_get(server_end.session, name, &name_size, &type, 0) == 0) {
    outcome.server_name_seen.assign(name, name_size);
  }
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(client_end.session, &alpn) == 0) {
    // Copied because the datum points into memory of the session, which ends with this function.
    outcome.alpn.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
  }
  return outcome;
}

ClientTlsConfig pinned(const ServerCertificate& certificate, const std::string& host) {
  return ClientTlsConfig{host, PinnedCheck{{certificate.leaf_sha256()}}};
}

TEST(TlsHandshake, PinnedCertificateIsAcceptedAndH3Agreed) {
  auto certificate = ServerCertificate::generate();
  ASSERT_TRUE(certificate.ok());
  const Outcome outcome = handshake(*certificate, pinned(*certificate, "127.0.0.1"));
  EXPECT_EQ(outcome.client, 0) << gnutls_strerror(outcome.client);
  EXPECT_EQ(outcome.server, 0) << gnutls_strerror(outcome.server);
  EXPECT_EQ(outcome.alpn, "h3");
  EXPECT_FALSE(outcome.client_failure.has_value());
}

TEST(TlsHandshake, WrongPinFailsWithTheReasonKept) {
  auto certificate = ServerCertificate::generate();
  auto other = ServerCertificate::generate();
  ASSERT_TRUE(certificate.ok() && other.ok());
  // The server presents one certificate while the client holds the hash of the other.
  const Outcome outcome = handshake(*certificate, pinned(*other, "127.0.0.1"));
  EXPECT_LT(outcome.client, 0);
  // Negative covers a server that failed and one still waiting for the client, since
  // GNUTLS_E_AGAIN is below zero too.
  EXPECT_LT(outcome.server, 0);
  EXPECT_EQ(outcome.client_failure, "certificate hash mismatch");
}

TEST(TlsHandshake, PinnedRulesApplyDuringTheHandshake) {
  CertificateOptions options;
  // One day over the 14-day limit. The pin itself matches, so the validity rule is what has to
  // refuse.
  options.validity = std::chrono::hours(24 * 15);
  auto certificate = ServerCertificate::generate(options);
  ASSERT_TRUE(certificate.ok());
  const Outcome outcome = handshake(*certificate, pinned(*certificate, "localhost"));
  EXPECT_LT(outcome.client, 0);
  EXPECT_EQ(outcome.client_failure, "certificate validity period longer than 14 days");
}

TEST(TlsHandshake, SniOnlyForDnsNames) {
  auto certificate = ServerCertificate::generate();
  ASSERT_TRUE(certificate.ok());
  EXPECT_EQ(handshake(*certificate, pinned(*certificate, "localhost")).server_name_seen,
            "localhost");
  EXPECT_EQ(handshake(*certificate, pinned(*certificate, "127.0.0.1")).server_name_seen, "");
  // An IPv6 host comes in its URL form, and the brackets must not make it pass for a DNS name.
  EXPECT_EQ(handshake(*certificate, pinned(*certificate, "[::1]")).server_name_seen, "");
}

TEST(TlsHandshake, SystemTrustRefusesASelfSignedServer) {
  auto certificate = ServerCertificate::generate();
  ASSERT_TRUE(certificate.ok());
  const Outcome outcome = handshake(*certificate, ClientTlsConfig{"localhost", StandardCheck{}});
  EXPECT_LT(outcome.client, 0);
  EXPECT_EQ(outcome.client_failure,
            "The certificate is NOT trusted. The certificate issuer is unknown.");
}

class TrustedAuthority : public ::testing::Test {
 protected:
  void SetUp() override {
    CertificateOptions ca;
    ca.certificate_authority = true;
    ca.common_name = "Test Root";
    // The root carries no names; the leaf below keeps the default ones, which the tests connect
    // to.
    ca.dns_names = {};
    ca.ip_addresses = {};
    auto authority = ServerCertificate::generate(ca);
    ASSERT_TRUE(authority.ok()) << authority.error().text;
    CertificateOptions leaf;
    leaf.issuer = &authority.value();
    auto server = ServerCertificate::generate(leaf);
    ASSERT_TRUE(server.ok()) << server.error().text;
    // The root itself is a local of SetUp, so its PEM text is kept for the clients to trust.
    authority_pem_ = authority->certificate_pem();
    server_.emplace(std::move(server.value()));
  }

  ClientTlsConfig standard(const std::string& host) const {
    return ClientTlsConfig{host, StandardCheck{std::nullopt, authority_pem_}};
  }

  std::string authority_pem_;
  std::optional<ServerCertificate> server_;
};

TEST_F(TrustedAuthority, AcceptsTheNamesTheCertificateCarries) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    const Outcome outcome = handshake(*server_, standard(host));
    EXPECT_EQ(outcome.client, 0) << host << ": " << outcome.client_failure.value_or("");
    EXPECT_EQ(outcome.server, 0) << host;
  }
}

TEST_F(TrustedAuthority, RefusesAnotherName) {
  const Outcome outcome = handshake(*server_, standard("wrong.example"));
  EXPECT_LT(outcome.client, 0);
  EXPECT_EQ(outcome.client_failure,
            "The certificate is NOT trusted. The name in the certificate does not match the "
            "expected.");
}

TEST_F(TrustedAuthority, ReadsAnchorsFromAFile) {
  // The process id keeps test processes running side by side from sharing a file.
  const std::string path =
      ::testing::TempDir() + "torvane-ca-" + std::to_string(::getpid()) + ".pem";
  {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fwrite(authority_pem_.data(), 1, authority_pem_.size(), file);
    // Closing flushes the buffered text, so the whole PEM is on disk before the client loads it.
    std::fclose(file);
  }
  const Outcome outcome =
      handshake(*server_, ClientTlsConfig{"localhost", StandardCheck{path, std::nullopt}});
  // Removed before the check, so the file goes away whether or not the expectation holds.
  std::remove(path.c_str());
  EXPECT_EQ(outcome.client, 0) << outcome.client_failure.value_or("");
}

TEST(ClientTlsSession, ReportsAnUnreadableTrustFile) {
  auto session = ClientTlsSession::create(
      ClientTlsConfig{"localhost", StandardCheck{"/nonexistent/ca.pem", std::nullopt}}, nullptr,
      nullptr);
  // The unreadable file must already fail create(), before any handshake starts.
  ASSERT_FALSE(session.ok());
  EXPECT_NE(session.error().text.find("trust store"), std::string::npos);
}

}  // namespace
}  // namespace torvane::transport::tls
