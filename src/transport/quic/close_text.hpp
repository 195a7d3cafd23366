#pragma once

// Displayable texts for the ways a QUIC connection ends. ngtcp2 has only identifiers
// ("ERR_IDLE_CLOSE") and numbers; these are what a person reads in a log.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <string>

namespace torvane::transport::quic {

// The peer's CONNECTION_CLOSE: "connection closed by peer (code 0x100)", with ": reason" when
// the peer gave one; a TLS alert as "TLS alert from peer: <alert name>".
std::string peer_close_text(const ngtcp2_connection_close_error& error);

// A failure ngtcp2 reported locally: "idle timeout", "handshake timed out", ...
std::string library_error_text(int library_error);

// Our own TLS stack refused the handshake and sent this alert.
std::string local_tls_alert_text(std::uint8_t alert);

std::string local_close_text(std::uint64_t app_error_code);

}  // namespace torvane::transport::quic
