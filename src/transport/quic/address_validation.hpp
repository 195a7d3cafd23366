#pragma once

// Stateless address validation for a server under handshake pressure: a new client's Initial is
// answered with a Retry carrying a token, and only an Initial that brings the token back from
// the same address starts a connection. The token is sealed under a secret of this process (so
// nobody can forge one) and names the client's address, the connection ID the client first
// chose and the time it was issued; a Retry holds no state on our side.
//
// A Retry is always smaller than the Initial it answers, so it never amplifies.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace torvane::transport::quic::detail {

using RetrySecret = std::array<std::uint8_t, 32>;

// How long a client has to come back with its token: a few round trips on the slowest path.
inline constexpr std::chrono::seconds kRetryTokenLifetime{10};

// From the system's random source; never written anywhere.
RetrySecret random_retry_secret();

// Whether the Initial's token is one of ours from a Retry (as opposed to none, or a token from
// some other server or a NEW_TOKEN frame, which we never issue).
bool carries_retry_token(const ngtcp2_pkt_hd& initial);

// The Retry packet answering `initial` from `from`; empty if it could not be made.
std::vector<std::uint8_t> write_retry(const RetrySecret& secret, const ngtcp2_pkt_hd& initial,
                                      const asio::ip::udp::endpoint& from,
                                      std::chrono::steady_clock::time_point now);

// The connection ID the client first chose, if the Initial's token is a Retry token we issued
// for this address within its lifetime.
std::optional<ngtcp2_cid> verify_retry_token(const RetrySecret& secret,
                                             const ngtcp2_pkt_hd& initial,
                                             const asio::ip::udp::endpoint& from,
                                             std::chrono::steady_clock::time_point now);

}  // namespace torvane::transport::quic::detail
