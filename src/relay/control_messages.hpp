#pragma once

// The relay's side of the JSON control messages: reading what clients send (Register,
// Heartbeat) and writing Assigned byte for byte, since clients recognise it by fixed byte
// patterns rather than by parsing it.

#include <optional>
#include <span>
#include <variant>

#include "protocol/envelope.hpp"
#include "relay/relay_types.hpp"

namespace torvane::relay {

struct RegisterRequest {
  MacAddress mac;
};
struct HeartbeatRequest {};

using ControlRequest = std::variant<RegisterRequest, HeartbeatRequest>;

// The text after a Control datagram's type byte. Empty when it is not a JSON object with a
// "type" of "Register" (with "mac" an array of six integers 0 to 255) or "Heartbeat". Other keys
// are ignored.
std::optional<ControlRequest> parse_control_request(std::span<const std::uint8_t> text);

// 0x00 {"type":"Assigned","ip":[a,b,c,d]} without spaces.
protocol::Bytes make_assigned(const Ipv4Address& address);

}  // namespace torvane::relay
