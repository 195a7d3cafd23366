/*
 * Builds a GnuTLS client session for QUIC and decides how the server's certificate is judged.
 * Creation installs the QUIC hooks, then either a pinned callback or GnuTLS's own chain and name
 * check, and finally the credentials, ALPN and SNI. During the handshake the pinned callback
 * stores its reason for refusal in the session object, while the standard check leaves a status
 * inside GnuTLS. The failure query reads whichever of the two applies.
 */
#include "transport/tls/client_tls_session.hpp"

#include <arpa/inet.h>

#include <array>
#include <chrono>

namespace torvane::transport::tls {

namespace {

// "[::1]" becomes "::1", while "[::1" comes back unchanged. The size test also keeps front() and
// back() from being called on an empty string.
std::string without_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Expects brackets to be gone already, because inet_pton rejects them. The 16 scratch bytes fit
// either address family, and the parsed value is discarded.
bool is_ip_literal(const std::string& host) {
  std::array<unsigned char, 16> scratch{};
  return inet_pton(AF_INET, host.c_str(), scratch.data()) == 1 ||
         inet_pton(AF_INET6, host.c_str(), scratch.data()) == 1;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

}  // namespace

ClientTlsSession::~ClientTlsSession() = default;

Result<std::unique_ptr<ClientTlsSession>> ClientTlsSession::create(const ClientTlsConfig& config,
                                                                   QuicSessionSetup quic_setup,
                                                                   void* session_ptr) {
  auto self = std::make_unique<ClientTlsSession>(Key{});
  self->verify_host_ = without_brackets(config.server_name);

  gnutls_certificate_credentials_t raw_credentials = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw_credentials); rv < 0) {
    return Error{gnutls_failure("TLS credentials", rv)};
  }
  // Ownership moves into self at once, so each later error return releases what was allocated so
  // far.
  self->credentials_.reset(raw_credentials);

  gnutls_session_t raw_session = nullptr;
  if (int rv = gnutls_init(&raw_session, GNUTLS_CLIENT); rv < 0) {
    return Error{gnutls_failure("TLS session", rv)};
  }
  self->session_.reset(raw_session);

  // A null quic_setup skips the hooks; a nonzero result from it counts as failure.
  if (quic_setup != nullptr && quic_setup(raw_session) != 0) {
    return Error{"TLS session: cannot install the QUIC hooks"};
  }
  if (int rv = gnutls_priority_set_direct(raw_session, kQuicPriority, nullptr); rv < 0) {
    return Error{gnutls_failure("TLS priorities", rv)};
  }
  gnutls_session_set_ptr(raw_session, session_ptr);

  if (const auto* pinned = std::get_if<PinnedCheck>(&config.check)) {
    self->pinned_ = *pinned;
    // The QUIC hooks own the session pointer; the database pointer is unused by a client
    // (no session cache), so it carries the way back to this object.
    gnutls_db_set_ptr(raw_session, self.get());
    gnutls_session_set_verify_function(raw_session, &ClientTlsSession::verify_pinned);
  } else {
    const auto& standard = std::get<StandardCheck>(config.check);
    int rv = 0;
    // A trust file takes precedence if both substitutes are set, and the system store is used only
    // when neither is.
    if (standard.trust_file) {
      rv = gnutls_certificate_set_x509_trust_file(raw_credentials, standard.trust_file->c_str(),
                                                  GNUTLS_X509_FMT_PEM);
    } else if (standard.trust_pem) {
      const gnutls_datum_t pem{
          reinterpret_cast<unsigned char*>(const_cast<char*>(standard.trust_pem->data())),
          static_cast<unsigned>(standard.trust_pem->size())};
      rv = gnutls_certificate_set_x509_trust_mem(raw_credentials, &pem, GNUTLS_X509_FMT_PEM);
    } else {
      rv = gnutls_certificate_set_x509_system_trust(raw_credentials);
    }
    if (rv < 0) return Error{gnutls_failure("trust store", rv)};
    // These loaders return the number of certificates loaded, so 0 is not a GnuTLS error, yet it
    // would leave no anchor for a chain to lead to.
    if (rv == 0) return Error{"trust store: no certificates loaded"};
    gnutls_session_set_verify_cert(
        raw_session, self->verify_host_.empty() ? nullptr : self->verify_host_.c_str(), 0);
  }

  if (int rv = gnutls_credentials_set(raw_session, GNUTLS_CRD_CERTIFICATE, raw_credentials);
      rv < 0) {
    return Error{gnutls_failure("TLS credentials", rv)};
  }

  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpnH3.data())),
                            static_cast<unsigned>(kAlpnH3.size())};
  // h3 is the only protocol offered, and the mandatory flag makes the handshake fail when no
  // protocol is agreed.
  if (int rv = gnutls_alpn_set_protocols(raw_session, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv < 0) {
    return Error{gnutls_failure("ALPN", rv)};
  }

  // Server names are DNS names only: an IP literal is never sent as SNI.
  if (!self->verify_host_.empty() && !is_ip_literal(self->verify_host_)) {
    if (int rv = gnutls_server_name_set(raw_session, GNUTLS_NAME_DNS, self->verify_host_.data(),
                                        self->verify_host_.size());
        rv < 0) {
      return Error{gnutls_failure("server name", rv)};
    }
  }
  return self;
}

// GnuTLS calls this during the handshake with nothing but the session, so the object is recovered
// from the database pointer set in create(). Zero accepts the certificate and any other value
// aborts the handshake.
int ClientTlsSession::verify_pinned(gnutls_session_t session) {
  auto* self = static_cast<ClientTlsSession*>(gnutls_db_get_ptr(session));
  if (self == nullptr || !self->pinned_) return -1;

  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (chain == nullptr || count == 0) {
    // The callback can return only a number, so the reason is kept here for certificate_failure()
    // to read afterwards.
    self->pinned_failure_ = "server sent no certificate";
    return -1;
  }
  // The pin is on the leaf; whatever else the server sends is not looked at.
  auto checked = check_pinned_certificate({chain[0].data, chain[0].size}, self->pinned_->accepted,
                                          std::chrono::system_clock::now());
  if (!checked) {
    self->pinned_failure_ = checked.error().text;
    return -1;
  }
  return 0;
}

std::optional<std::string> ClientTlsSession::certificate_failure() const {
  // Empty if the pinned check passed or has not run.
  if (pinned_) return pinned_failure_;
  const unsigned status = gnutls_session_get_verify_cert_status(session_.get());
  // Zero means the certificate verified, and -1 as unsigned means no verification took place, so
  // neither is a refusal. Other values are sets of status bits that GnuTLS turns into text below.
  if (status == 0 || status == static_cast<unsigned>(-1)) return std::nullopt;
  OwnedDatum text;
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, text.out(), 0) < 0) {
    // The status already shows a refusal, so a failure to print it still yields a reason.
    return "certificate not trusted";
  }
  return trimmed(text.text());
}

}  // namespace torvane::transport::tls
