#pragma once

// The SessionWorker: one detached thread per client running its own Asio io_context, on which
// the session task connects, registers, moves datagrams and reconnects until it ends.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "session/client_shared.hpp"
#include "transport/transport.hpp"
#include "util/channel.hpp"
#include "util/datagram_ring.hpp"
#include "util/result.hpp"

namespace torvane::session {

// The shipped timings; tests shrink them to run the same logic in milliseconds.
struct Timing {
  std::chrono::nanoseconds backoff_unit = std::chrono::seconds(1);  // one "second" of backoff
  std::chrono::nanoseconds heartbeat_period = std::chrono::seconds(15);
  // Register and Assigned are datagrams and either may be lost: until Assigned arrives, Register
  // goes out again after the first delay, then after twice the delay before, up to the longest.
  std::chrono::nanoseconds register_retry_first = std::chrono::milliseconds(500);
  std::chrono::nanoseconds register_retry_longest = std::chrono::seconds(4);
  // A datagram that waited longer than this in the OutboundQueue is dropped instead of sent: the
  // guest's TCP copes with a lost segment far better than with one that arrives seconds late.
  std::chrono::nanoseconds outbound_max_age = std::chrono::milliseconds(100);
  // While the InboundQueue is filling the session stops taking in what arrives, so that the
  // connection, then the relay and the sender, slow down instead of frames being dropped here;
  // for as long as JavaScript keeps taking frames, and for at most this long without a take, so
  // that a receiver that has stopped reading does not stall the connection. Past it, frames the
  // queue cannot take are dropped until it drains.
  std::chrono::nanoseconds inbound_pause_longest = std::chrono::milliseconds(200);
  // How long the worker's loop may poll for work before it sleeps (util/busy_poll.hpp); 0 never.
  std::chrono::microseconds busy_poll_longest = std::chrono::microseconds(200);
};

struct WorkerArgs {
  DatagramRingReceiver outbound;  // complete datagrams queued by send
  // Bytes the session leaves free in front of each datagram it hands the connection, for the
  // transport's own prefix (see transport::kDatagramHeadroom).
  std::size_t outbound_headroom = 0;
  ChannelSender inbound;  // complete frames for recv / recvAll
  std::string url;
  std::optional<std::string> cert_hash;  // not yet validated
  std::shared_ptr<ClientShared> shared;
  MacAddress mac;
  std::shared_ptr<transport::EndpointFactory> factory;  // the network one when null
  Timing timing;
  const void* owner = nullptr;  // who may stop it with stop_session_workers (the host's context)
};

// Starts the detached thread; an error when the thread cannot be created.
Result<void> start_session_worker(WorkerArgs args);

// For a host that is going away: stops the workers started for `owner` (all when null) and waits
// until they have released everything or the time is up. Returns how many still run. Their
// clients see their task ended, as after a shutdown.
std::size_t stop_session_workers(const void* owner, std::chrono::milliseconds timeout);

}  // namespace torvane::session
