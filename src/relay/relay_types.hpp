#pragma once

// The vocabulary shared by the relay's parts and the server glue that drives them.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace torvane::relay {

// Chosen by the server layer; unique among the sessions open at one time.
using SessionId = std::uint64_t;

using MacAddress = std::array<std::uint8_t, 6>;

// Octets in dotted order: {10, 0, 0, 2} is 10.0.0.2.
using Ipv4Address = std::array<std::uint8_t, 4>;

using Clock = std::chrono::steady_clock;

// Sends one datagram payload to one session. Called synchronously from inside the relay's
// handlers; the span is valid only during the call (copy it to keep it), and the sink must not
// call back into the relay.
using DatagramSink = std::function<void(std::span<const std::uint8_t>)>;

}  // namespace torvane::relay
