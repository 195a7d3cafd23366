#pragma once

// The server side: credentials built once from a certificate and shared by every connection, and
// the TLS session of one QUIC connection (ALPN h3 with the server's preference, no session
// tickets, no early data).

#include <memory>

#include "transport/tls/certificate.hpp"
#include "transport/tls/gnutls_handles.hpp"
#include "transport/tls/session_setup.hpp"
#include "util/result.hpp"

namespace torvane::transport::tls {

class ServerCredentials {
 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  static Result<std::shared_ptr<const ServerCredentials>> create(
      const ServerCertificate& certificate);
  explicit ServerCredentials(Key) {}

  gnutls_certificate_credentials_t native_handle() const { return credentials_.get(); }

 private:
  CredentialsHandle credentials_;
};

class ServerSession {
 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  // session_ptr is what gnutls_session_get_ptr must return to the QUIC hooks.
  static Result<std::unique_ptr<ServerSession>> create(
      std::shared_ptr<const ServerCredentials> credentials, QuicSessionSetup quic_setup,
      void* session_ptr);
  explicit ServerSession(Key) {}

  gnutls_session_t native_handle() const { return session_.get(); }

 private:
  // Declared first so it outlives the session that reads it.
  std::shared_ptr<const ServerCredentials> credentials_;
  SessionHandle session_;
};

}  // namespace torvane::transport::tls
