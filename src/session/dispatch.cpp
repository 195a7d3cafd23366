#include "session/dispatch.hpp"

#include <span>

#include "protocol/chunking.hpp"
#include "protocol/control.hpp"
#include "protocol/envelope.hpp"
#include "util/log.hpp"

namespace torvane::session {

namespace {

void handle_control(std::span<const std::uint8_t> text, ClientShared& shared) {
  const auto assigned = protocol::parse_assigned(text);
  if (!assigned) return;
  // Registered first: a reader may briefly see the flag still paired with the previous address.
  shared.registered = true;
  if (assigned->address) shared.assigned_address.set(*assigned->address);
}

void handle_chunk(std::span<const std::uint8_t> datagram, const DispatchTargets& targets) {
  const auto chunk = protocol::parse_chunk(datagram);
  if (!chunk) return;
  auto completed = targets.reassembly.add(*chunk);
  if (!completed) return;
  log::info("[WebTransport] Reassembled {} byte frame from {} chunks", completed->frame.size(),
            static_cast<unsigned>(completed->chunk_count));
  targets.inbound.push(std::move(completed->frame));
}

}  // namespace

void dispatch_datagram(transport::Datagram datagram, const DispatchTargets& targets) {
  if (datagram.empty()) return;
  const std::uint8_t type = datagram.front();
  switch (type) {
    case static_cast<std::uint8_t>(protocol::MessageType::Control):
      handle_control(std::span(datagram).subspan(1), targets.shared);
      break;
    case static_cast<std::uint8_t>(protocol::MessageType::Frame):
      // The frame is the datagram minus its type byte: reuse the buffer instead of copying it.
      datagram.erase(datagram.begin());
      targets.inbound.push(std::move(datagram));
      break;
    case static_cast<std::uint8_t>(protocol::MessageType::Chunk):
      handle_chunk(datagram, targets);
      break;
    default:
      log::warn("[WebTransport] Unknown message type: {}", static_cast<unsigned>(type));
      break;
  }
}

}  // namespace torvane::session
