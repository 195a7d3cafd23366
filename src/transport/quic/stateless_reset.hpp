#pragma once

// Stateless resets: how a server that no longer knows a connection (it restarted, say) tells
// the client at once that the connection is gone, instead of leaving it to its idle time-out.
//
// Every connection ID a server issues comes with a token, and a client that receives a packet
// ending in the token of the connection ID it sends to knows the connection was reset. A server
// that has forgotten the connection can still answer with the right token because the token is
// not stored: it is HMAC-SHA256 of the connection ID under a secret that outlives the process,
// cut to 16 bytes. The secret must stay secret: whoever knows it can end our clients'
// connections.
//
// The reset itself follows the rules that keep it from being abused: it is always smaller than
// the packet it answers (so it never amplifies, and two endpoints answering each other's resets
// run out of bytes after a few rounds), at least 21 bytes, and sent only for a packet long
// enough to be a real short-header packet of one of our connections.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/quic/settings.hpp"

namespace torvane::transport::quic {

using StatelessResetToken = std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN>;

StatelessResetToken stateless_reset_token(const StatelessResetSecret& secret,
                                          std::span<const std::uint8_t> connection_id);

StatelessResetSecret random_stateless_reset_secret();

// The token to issue with one of our connection IDs: derived from the settings' secret, or
// random without one (a client, which never sends resets). False when no random bytes came.
bool issue_stateless_reset_token(const ConnectionSettings& settings,
                                 std::span<const std::uint8_t> connection_id, std::uint8_t* token);

// The smallest reset a client accepts: 5 unpredictable bytes (the first carries the header
// bits) and the token.
inline constexpr std::size_t kMinStatelessResetSize =
    NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
// As long as a short-header packet of a connection with the longest connection ID (20 bytes)
// and the 22 bytes beyond it that every packet is padded to, so that a reset looks like any
// other packet to those on the path.
inline constexpr std::size_t kLargestStatelessResetSize = 1 + NGTCP2_MAX_CIDLEN + 22;

// The shortest packet that can be a short-header packet to a connection ID of this length: the
// first byte, the ID, and the 4 + 16 bytes that header protection samples. Anything shorter
// cannot belong to one of our connections and gets no reset.
constexpr std::size_t smallest_short_header_packet(std::size_t connection_id_length) {
  return 1 + connection_id_length + 4 + 16;
}

// The size of the reset that answers a packet of `trigger_size` bytes sent to a connection ID
// of `connection_id_length` bytes, or 0 when it gets none.
std::size_t stateless_reset_size(std::size_t trigger_size, std::size_t connection_id_length);

// The reset for that packet, empty when it gets none.
std::vector<std::uint8_t> write_stateless_reset(const StatelessResetToken& token,
                                                std::size_t trigger_size,
                                                std::size_t connection_id_length);

}  // namespace torvane::transport::quic
