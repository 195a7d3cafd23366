#pragma once

// The vocabulary shared by the relay's parts and the server glue that drives them.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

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

// A datagram of a forwarded frame: `head` (a few bytes, valid only during the call) in front of
// `body`, bytes of a frame that `frame` keeps alive for as long as a holder of it wants. The bytes
// are the same for every destination of the frame, so a connection can queue them without a
// copy of its own.
struct ForwardedDatagram {
  std::span<const std::uint8_t> head;
  std::shared_ptr<const std::vector<std::uint8_t>> frame;
  std::span<const std::uint8_t> body;
  // Sent to the one session that holds the frame's destination MAC, not flooded: the sender
  // may then be held back while that session's queue is full.
  bool unicast = false;
};

// Sends a forwarded frame's datagram to one session; the rules of DatagramSink apply.
using ForwardSink = std::function<void(const ForwardedDatagram&)>;

}  // namespace torvane::relay
