/*
 * Turns the numbers a QUIC connection ends with into one readable line. There is a path for each
 * source of the ending: a close frame from the peer, an error code from ngtcp2, an alert raised by
 * our own TLS stack, and a close asked for locally. Both alert paths share one name lookup, so an
 * alert reads the same whichever side sent it. The functions keep no state and can be called in
 * any order.
 */
#include "transport/quic/close_text.hpp"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

namespace torvane::transport::quic {

namespace {

// QUIC carries a TLS alert as transport error 0x100 + alert.
constexpr std::uint64_t kCryptoErrorFirst = 0x100;
constexpr std::uint64_t kCryptoErrorLast = 0x1ff;

std::string alert_name(std::uint8_t alert) {
  // GnuTLS returns null for an alert number it does not know; the number itself is shown then.
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? std::string(name) : fmt::format("alert {}", alert);
}

std::string with_reason(std::string text, const ngtcp2_connection_close_error& error) {
  // The reason is a pointer and a length without a terminating zero, so it is appended by length.
  if (error.reason != nullptr && error.reasonlen > 0) {
    text += ": ";
    text.append(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  }
  return text;
}

}  // namespace

std::string peer_close_text(const ngtcp2_connection_close_error& error) {
  switch (error.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return with_reason(fmt::format("connection closed by peer (code {:#x})", error.error_code),
                         error);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return "peer does not support QUIC version 1";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "idle timeout";
    // Only a plain transport close goes on to the code checks below; an application's code 0x12a
    // must not be read as an alert.
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      break;
  }
  // The range check keeps the cast to one byte lossless: 0x12a gives 0x2a, alert 42, a bad
  // certificate.
  if (error.error_code >= kCryptoErrorFirst && error.error_code <= kCryptoErrorLast) {
    return "TLS alert from peer: " +
           alert_name(static_cast<std::uint8_t>(error.error_code - kCryptoErrorFirst));
  }
  // An application close before the handshake is confirmed travels as APPLICATION_ERROR.
  if (error.error_code == NGTCP2_APPLICATION_ERROR) {
    return "connection closed by peer during the handshake";
  }
  // A clean transport close is worded like an application close with code 0, not as a transport
  // error.
  if (error.error_code == NGTCP2_NO_ERROR) {
    return with_reason("connection closed by peer (code 0x0)", error);
  }
  return with_reason(
      fmt::format("connection closed by peer (transport error {:#x})", error.error_code), error);
}

std::string library_error_text(int library_error) {
  switch (library_error) {
    case NGTCP2_ERR_IDLE_CLOSE:
      return "idle timeout";
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      return "handshake timed out";
    // ConnectionCore::handle_read_error() handles this code itself to report the peer's own code
    // and reason, so a failed read does not end up with this general text.
    case NGTCP2_ERR_DRAINING:
      return "connection closed by peer";
    case NGTCP2_ERR_CRYPTO:
      return "TLS handshake failed";
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      return "peer does not support QUIC version 1";
    case NGTCP2_ERR_NOMEM:
      return "out of memory";
    default:
      return fmt::format("QUIC connection failed ({})", ngtcp2_strerror(library_error));
  }
}

std::string local_tls_alert_text(std::uint8_t alert) {
  return "TLS handshake failed: " + alert_name(alert);
}

std::string local_close_text(std::uint64_t app_error_code) {
  return fmt::format("connection closed locally (code {:#x})", app_error_code);
}

}  // namespace torvane::transport::quic
