/*
 * Mixes a URL hash, the clock and the process id into a 64-bit seed and takes four of its bytes
 * for a MAC address.
 */
#include "client/mac_address.hpp"

#include <fmt/format.h>

namespace torvane::client {

std::uint64_t url_hash(std::string_view url) {
  std::uint64_t hash = 0;
  // The cast keeps bytes above 127 positive whether or not char is signed. "ab" gives 97 * 31 + 98
  // = 3105; long URLs wrap modulo 2^64.
  for (char c : url) hash = hash * 31 + static_cast<unsigned char>(c);
  return hash;
}

std::uint64_t nanoseconds_since_epoch(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < system_clock::duration::zero()) return 0;
  const auto whole_seconds = duration_cast<seconds>(since_epoch);
  const auto nanos_of_second = duration_cast<nanoseconds>(since_epoch - whole_seconds);
  // Unsigned arithmetic wraps modulo 2^64 whatever the clock's own range.
  return static_cast<std::uint64_t>(whole_seconds.count()) * 1'000'000'000u +
         static_cast<std::uint64_t>(nanos_of_second.count());
}

std::uint64_t mac_seed(std::uint64_t time_ns, std::uint32_t pid, std::string_view url) {
  // The shift puts the pid's low 16 bits where byte_at(40) and byte_at(32) read.
  return url_hash(url) ^ time_ns ^ (static_cast<std::uint64_t>(pid) << 32);
}

MacAddress derive_mac_address(std::uint64_t time_ns, std::uint32_t pid, std::string_view url) {
  const std::uint64_t seed = mac_seed(time_ns, pid, url);
  auto byte_at = [seed](int shift) { return static_cast<std::uint8_t>((seed >> shift) & 0xFF); };
  // Seed 0x0000112233445566 gives 52:54:11:22:44:66; bits 8-15, 24-31 and 48-63 are not used.
  return {0x52, 0x54, byte_at(40), byte_at(32), byte_at(16), byte_at(0)};
}

std::string format_mac_address(const MacAddress& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
}

}  // namespace torvane::client
