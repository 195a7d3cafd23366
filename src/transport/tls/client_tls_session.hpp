#pragma once

// The client's TLS session for one QUIC connection: ALPN h3, SNI for DNS names, and the server
// certificate check of its configuration. When the check refuses the server, the session keeps
// the reason, because QUIC only learns that the handshake failed with an alert.

#include <memory>
#include <optional>
#include <string>

#include "transport/tls/certificate_check.hpp"
#include "transport/tls/gnutls_handles.hpp"
#include "transport/tls/session_setup.hpp"
#include "util/result.hpp"

namespace torvane::transport::tls {

struct ClientTlsConfig {
  // The host the client dials: a DNS name or an IP literal (brackets allowed). SNI is sent only
  // for DNS names; standard checks match the certificate against it. Empty: no SNI, no name check.
  std::string server_name;
  CertificateCheck check;
};

class ClientTlsSession {
 public:
  // session_ptr is what gnutls_session_get_ptr must return to the QUIC hooks.
  static Result<std::unique_ptr<ClientTlsSession>> create(const ClientTlsConfig& config,
                                                          QuicSessionSetup quic_setup,
                                                          void* session_ptr);
  ClientTlsSession(const ClientTlsSession&) = delete;
  ClientTlsSession& operator=(const ClientTlsSession&) = delete;
  ~ClientTlsSession();

  gnutls_session_t native_handle() const { return session_.get(); }

  // Why our side refused the server's certificate, once the handshake has failed: the pinned
  // rule that failed, or GnuTLS's description of the standard verification status.
  std::optional<std::string> certificate_failure() const;

 private:
  // Only create() can name the key, so only create() constructs.
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit ClientTlsSession(Key) {}

 private:
  static int verify_pinned(gnutls_session_t session);

  // GnuTLS keeps pointers to the host name and reads the credentials during the handshake, so
  // both live as long as the session; the session goes first.
  std::string verify_host_;
  std::optional<PinnedCheck> pinned_;
  std::optional<std::string> pinned_failure_;
  CredentialsHandle credentials_;
  SessionHandle session_;
};

}  // namespace torvane::transport::tls
