#pragma once

// 16-bit fields in network byte order, as the headers the relay reads and writes carry them
// (ARP, IPv4, UDP, DNS). The caller checks the bounds.

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/envelope.hpp"

namespace torvane::relay {

inline std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

inline void write16(protocol::Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

}  // namespace torvane::relay
