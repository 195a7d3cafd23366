#pragma once

// What client and server sessions share: the QUIC hook-in point and the negotiated protocol.

#include <gnutls/gnutls.h>

#include <string_view>

namespace torvane::transport::tls {

// Installs the QUIC side of a session (ngtcp2's crypto helper: secrets, handshake bytes, alerts,
// the transport-parameters extension). Returns 0 on success. Null for plain TLS (tests only).
using QuicSessionSetup = int (*)(gnutls_session_t);

// HTTP/3 is the only application protocol offered or accepted.
inline constexpr std::string_view kAlpnH3 = "h3";

// TLS 1.3 only, the AEADs QUIC defines, the usual groups; no middlebox compatibility mode,
// which QUIC forbids.
inline constexpr const char* kQuicPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

}  // namespace torvane::transport::tls
