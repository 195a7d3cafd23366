#pragma once

// The few facts about an Ethernet header a learning switch needs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "relay/relay_types.hpp"

namespace torvane::relay {

// Destination MAC, source MAC, EtherType: a frame shorter than this cannot be switched.
inline constexpr std::size_t kEthernetHeader = 14;

inline constexpr MacAddress kBroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Broadcast and multicast both have the group bit, the lowest bit of the first octet, set.
constexpr bool is_group_address(const MacAddress& mac) { return (mac[0] & 0x01) != 0; }

// What one machine's interface may use as its own address: neither a group address nor
// 00:00:00:00:00:00, which no interface has.
constexpr bool is_station_address(const MacAddress& mac) {
  return !is_group_address(mac) && mac != MacAddress{};
}

// Preconditions for both: frame.size() >= kEthernetHeader.
inline MacAddress destination_mac(std::span<const std::uint8_t> frame) {
  MacAddress mac;
  std::copy_n(frame.begin(), mac.size(), mac.begin());
  return mac;
}

inline MacAddress source_mac(std::span<const std::uint8_t> frame) {
  MacAddress mac;
  std::copy_n(frame.begin() + 6, mac.size(), mac.begin());
  return mac;
}

struct MacAddressHash {
  std::size_t operator()(const MacAddress& mac) const {
    std::uint64_t packed = 0;
    for (std::uint8_t octet : mac) packed = (packed << 8) | octet;
    return std::hash<std::uint64_t>{}(packed);
  }
};

}  // namespace torvane::relay
