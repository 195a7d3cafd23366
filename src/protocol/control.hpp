#pragma once

// The JSON control messages. Outgoing ones are built byte for byte; the incoming Assigned message
// is recognised by fixed byte patterns, not parsed as JSON.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "protocol/envelope.hpp"

namespace torvane::protocol {

// 0x00 {"type":"Register","mac":[b0,b1,b2,b3,b4,b5]} with the bytes in decimal.
Bytes make_register(const std::array<std::uint8_t, 6>& mac);

// 0x00 {"type":"Heartbeat"}.
Bytes make_heartbeat();

struct Assigned {
  std::optional<std::array<std::uint8_t, 4>> address;  // absent when none is well formed
};

// The text after the type byte of a Control payload. Empty when it is not valid UTF-8 or does not
// contain "type":"Assigned".
std::optional<Assigned> parse_assigned(std::span<const std::uint8_t> text);

}  // namespace torvane::protocol
