/*
 * Checks the sentences that describe how a QUIC connection ended, with no connection involved.
 * Closes sent by the peer are built as ngtcp2 structs by a helper and go through one function;
 * failures on this side start from an ngtcp2 error, a TLS alert number or a close code. Apart from
 * one general case the texts are compared whole, so a change of wording has to be made here as
 * well.
 */
#include "transport/quic/close_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvane::transport::quic {
namespace {

// Borrows the bytes of reason without copying them, so a non-empty string must outlive the
// returned struct. The default argument is a temporary, but an empty reason is stored as a null
// pointer and leaves nothing dangling.
ngtcp2_connection_close_error close_error(ngtcp2_connection_close_error_code_type type,
                                          std::uint64_t code, const std::string& reason = {}) {
  ngtcp2_connection_close_error error{};
  error.type = type;
  error.error_code = code;
  error.reason =
      reason.empty() ? nullptr : reinterpret_cast<std::uint8_t*>(const_cast<char*>(reason.data()));
  error.reasonlen = reason.size();
  return error;
}

TEST(CloseText, PeerCloses) {
  const std::string goodbye = "server says goodbye";
  struct Case {
    ngtcp2_connection_close_error error;
    const char* text;
  };
  // The type decides how a code is read. As an application code 0x100 is printed as it stands,
  // while transport codes from 0x100 to 0x1ff carry a TLS alert in their low byte: 0x100 + 42 is
  // alert 42.
  const Case cases[] = {
      {close_error(NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, 0x100),
       "connection closed by peer (code 0x100)"},
      {close_error(NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, 0x1234, goodbye),
       "connection closed by peer (code 0x1234): server says goodbye"},
      {close_error(NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT, 0),
       "connection closed by peer (code 0x0)"},
      {close_error(NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT, 0xa),
       "connection closed by peer (transport error 0xa)"},
      {close_error(NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT, 0x100 + 42),
       "TLS alert from peer: Certificate is bad"},
      {close_error(NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT, 0x100 + 120),
       "TLS alert from peer: No supported application protocol could be negotiated"},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_close_text(c.error), c.text);
}

TEST(CloseText, LocalFailuresAreSentencesNotIdentifiers) {
  EXPECT_EQ(library_error_text(NGTCP2_ERR_IDLE_CLOSE), "idle timeout");
  EXPECT_EQ(library_error_text(NGTCP2_ERR_HANDSHAKE_TIMEOUT), "handshake timed out");
  EXPECT_EQ(local_tls_alert_text(40), "TLS handshake failed: Handshake failed");
  EXPECT_EQ(local_close_text(0x100), "connection closed locally (code 0x100)");
  const std::string other = library_error_text(NGTCP2_ERR_PROTO);
  // An error without a sentence of its own falls back to a general one; ngtcp2's bare identifier
  // must not be the whole text.
  EXPECT_NE(other, ngtcp2_strerror(NGTCP2_ERR_PROTO));
  EXPECT_NE(other.find("QUIC connection failed"), std::string::npos);
}

}  // namespace
}  // namespace torvane::transport::quic
