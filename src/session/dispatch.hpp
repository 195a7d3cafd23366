#pragma once

// What the session does with one datagram from the relay, by its message type byte: control
// messages update the shared cells, frames and completed chunked frames go to the InboundQueue.

#include "protocol/reassembly.hpp"
#include "session/client_shared.hpp"
#include "transport/transport.hpp"
#include "util/channel.hpp"

namespace torvane::session {

struct DispatchTargets {
  ClientShared& shared;
  ChannelSender& inbound;  // a refused frame (full, or nobody reads) is dropped
  protocol::ReassemblyTable& reassembly;
};

void dispatch_datagram(transport::Datagram datagram, const DispatchTargets& targets);

}  // namespace torvane::session
