/*
 * Turns a peer's address into the text key its counts are kept under, folding IPv4-mapped
 * addresses into IPv4 and IPv6 ones into their prefix.
 */
#include "transport/quic/client_address.hpp"

#include <algorithm>

namespace torvane::transport::quic {

std::string client_address_key(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  // Must come before the masking: the ::ffff marker sits in bytes 10 and 11, so zeroing from byte
  // 8 would give every mapped peer the key "::/64".
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  if (v6.is_loopback()) return v6.to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace torvane::transport::quic
