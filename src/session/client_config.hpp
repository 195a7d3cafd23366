#pragma once

// The client configuration every connection attempt of a task uses, decided once from the
// certificate-hash text the client was created with.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/transport.hpp"
#include "util/result.hpp"

namespace torvane::session {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The text with every ':' removed, decoded as hexadecimal; exactly 32 bytes. The error text is
// the whole message to log.
Result<Sha256Digest> decode_certificate_hash(std::string_view text);

// Pinned to the digest when a hash is given, standard validation otherwise. Logs the hash in use;
// on a rejected hash logs why and returns nothing: the task must not connect at all.
std::optional<transport::ClientConfig> make_client_config(
    const std::optional<std::string>& cert_hash);

}  // namespace torvane::session
