/*
 * Sets up GnuTLS for the accepting side of QUIC connections: a certificate and key are loaded once
 * into shared credentials, and each session is then configured step by step around them. The first
 * step that fails returns an Error, and the owning handles release what was already allocated. A
 * session keeps a reference to its credentials, since GnuTLS stores only a pointer to them.
 */
#include "transport/tls/server_session.hpp"

#include <algorithm>

namespace torvane::transport::tls {

namespace {

// The datum borrows the string's bytes, so the text must outlive it; the cast only satisfies the
// non-const field.
gnutls_datum_t datum_of(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

// After the ClientHello: refuse anything but h3, whatever GnuTLS would otherwise settle on.
int require_h3(gnutls_session_t session, unsigned /*type*/, unsigned /*when*/,
               unsigned /*incoming*/, const gnutls_datum_t* /*message*/) {
  gnutls_datum_t selected{};
  // A client that sent no ALPN extension has nothing selected, so this call already fails; a
  // nonzero result ends the handshake.
  if (int rv = gnutls_alpn_get_selected_protocol(session, &selected); rv != 0) return rv;
  // Sizes are compared first because the datum has no terminating zero: "h3-29" has 5 bytes, not
  // 2, and is refused.
  const bool is_h3 =
      selected.size == kAlpnH3.size() && std::equal(kAlpnH3.begin(), kAlpnH3.end(), selected.data);
  return is_h3 ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

}  // namespace

Result<std::shared_ptr<const ServerCredentials>> ServerCredentials::create(
    const ServerCertificate& certificate) {
  auto self = std::make_shared<ServerCredentials>(Key{});
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv < 0) {
    return Error{gnutls_failure("TLS credentials", rv)};
  }
  // Owned from here on, so a certificate that fails to load below does not leak the credentials.
  self->credentials_.reset(raw);
  const gnutls_datum_t cert = datum_of(certificate.certificate_pem());
  const gnutls_datum_t key = datum_of(certificate.private_key_pem());
  // GnuTLS copies both, so the certificate object need not outlive the credentials.
  if (int rv =
          gnutls_certificate_set_x509_key_mem2(raw, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
      rv < 0) {
    return Error{gnutls_failure("server certificate", rv)};
  }
  return std::shared_ptr<const ServerCredentials>(std::move(self));
}

Result<std::unique_ptr<ServerSession>> ServerSession::create(
    std::shared_ptr<const ServerCredentials> credentials, QuicSessionSetup quic_setup,
    void* session_ptr) {
  auto self = std::make_unique<ServerSession>(Key{});
  self->credentials_ = std::move(credentials);

  gnutls_session_t raw = nullptr;
  if (int rv = gnutls_init(
          &raw, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA);
      rv < 0) {
    return Error{gnutls_failure("TLS session", rv)};
  }
  self->session_.reset(raw);

  if (int rv = gnutls_priority_set_direct(raw, kQuicPriority, nullptr); rv < 0) {
    return Error{gnutls_failure("TLS priorities", rv)};
  }
  gnutls_handshake_set_hook_function(raw, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     require_h3);
  // Null skips the hooks; the setup runs before session_ptr is set, so it must not read that
  // pointer itself.
  if (quic_setup != nullptr && quic_setup(raw) != 0) {
    return Error{"TLS session: cannot install the QUIC hooks"};
  }
  gnutls_session_set_ptr(raw, session_ptr);
  if (int rv =
          gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, self->credentials_->native_handle());
      rv < 0) {
    return Error{gnutls_failure("TLS credentials", rv)};
  }
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpnH3.data())),
                            static_cast<unsigned>(kAlpnH3.size())};
  if (int rv = gnutls_alpn_set_protocols(raw, &alpn, 1,
                                         GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
      rv < 0) {
    return Error{gnutls_failure("ALPN", rv)};
  }
  return self;
}

}  // namespace torvane::transport::tls
