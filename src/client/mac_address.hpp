#pragma once

// The client's virtual MAC address: 52:54 followed by four bytes of a seed mixed from the URL,
// the wall clock and the process id, so that clients of one host and one relay rarely collide.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "session/client_shared.hpp"

namespace torvane::client {

using session::MacAddress;

// H = H * 31 + byte over the URL's UTF-8 bytes (taken as 0..255), modulo 2^64.
std::uint64_t url_hash(std::string_view url);

// Nanoseconds since the Unix epoch modulo 2^64; 0 for a clock reading before the epoch.
std::uint64_t nanoseconds_since_epoch(std::chrono::system_clock::time_point now);

// S = H xor T xor (P << 32).
std::uint64_t mac_seed(std::uint64_t time_ns, std::uint32_t pid, std::string_view url);

// 0x52 0x54, then bits 40..47, 32..39, 16..23 and 0..7 of the seed. 0x52 is locally administered
// and unicast.
MacAddress derive_mac_address(std::uint64_t time_ns, std::uint32_t pid, std::string_view url);

// Six two-digit lowercase hexadecimal numbers joined by ':'.
std::string format_mac_address(const MacAddress& mac);

}  // namespace torvane::client
