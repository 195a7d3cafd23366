#pragma once

// The requests that create and configure a TAP interface, built as plain values: the ifreq that
// TUNSETIFF takes, and the rtnetlink messages that set the interface's MAC address, MTU and up
// flag and add or remove its IPv4 address. Nothing here touches a device or a socket.

#include <linux/if.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "util/channel.hpp"
#include "util/result.hpp"

namespace torvane::tap {

using Ipv4Address = std::array<std::uint8_t, 4>;
using MacAddress = std::array<std::uint8_t, 6>;

// A name the kernel accepts for an interface: 1 to 15 bytes, no '/', ':' or white space, not "."
// or "..", at most one %d (which the kernel replaces by a number).
Result<void> check_interface_name(std::string_view name);

// TUNSETIFF's argument for an Ethernet-level (TAP) interface without the packet-information
// header: each read gives one frame, each write takes one.
Result<ifreq> make_tap_request(std::string_view name);

// RTM_NEWLINK for the interface at `index`: its MAC address and its MTU when given, and up.
Bytes make_link_request(std::uint32_t sequence, int index, const std::optional<MacAddress>& mac,
                        std::optional<std::uint32_t> mtu);

enum class AddressChange { Add, Remove };

// RTM_NEWADDR (or RTM_DELADDR) for `address`/`prefix_length` on the interface at `index`, with
// the subnet's broadcast address. Adding an address the interface already has is refused by the
// kernel (EEXIST).
Bytes make_address_request(std::uint32_t sequence, int index, AddressChange change,
                           const Ipv4Address& address, unsigned prefix_length);

// The subnet's broadcast address: the host bits all ones.
Ipv4Address broadcast_address(const Ipv4Address& address, unsigned prefix_length);

// The kernel's acknowledgement of one request: its sequence number and the errno it failed with,
// 0 for success.
struct Acknowledgement {
  std::uint32_t sequence;
  int error;
};

// An acknowledgement read from the start of `answer`; an error for bytes that are not one.
Result<Acknowledgement> parse_acknowledgement(std::span<const std::uint8_t> answer);

}  // namespace torvane::tap
