#pragma once

// The IPv4 subnet the relay hands addresses from, written in CIDR notation ("10.0.0.0/24").
// Network + 1 is the gateway; clients get network + 2 up to the address below broadcast.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/relay_types.hpp"
#include "util/result.hpp"

namespace torvane::relay {

class Subnet {
 public:
  // The default 10.0.0.0/24.
  Subnet();

  // "a.b.c.d/p" with 0 <= p <= 30 (a smaller subnet has no room for a client) and no host
  // bits set in the address.
  static Result<Subnet> parse(std::string_view cidr);

  std::uint32_t network() const { return network_; }
  int prefix_length() const { return prefix_length_; }
  std::uint32_t broadcast() const;
  std::uint32_t gateway() const { return network_ + 1; }
  std::uint32_t first_client() const { return network_ + 2; }
  std::uint32_t last_client() const { return broadcast() - 1; }

  std::string to_string() const;

 private:
  Subnet(std::uint32_t network, int prefix_length);

  std::uint32_t network_;
  int prefix_length_;
};

constexpr Ipv4Address to_octets(std::uint32_t address) {
  return {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
          static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

constexpr std::uint32_t from_octets(const Ipv4Address& octets) {
  return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) |
         (std::uint32_t{octets[2]} << 8) | std::uint32_t{octets[3]};
}

// "10.0.0.2".
std::string format_ipv4(const Ipv4Address& address);
// The reverse: four decimal octets, no leading sign or spaces; empty for anything else.
std::optional<Ipv4Address> parse_ipv4(std::string_view text);

}  // namespace torvane::relay
