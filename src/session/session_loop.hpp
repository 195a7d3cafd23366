#pragma once

// One established session: register the MAC with the relay, then until the session ends send a
// heartbeat every period, move everything queued in the OutboundQueue onto the connection at
// every poll tick, and hand every received datagram to the dispatch. Until the relay's Assigned
// arrives, the poll tick also sends Register again on its schedule.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "protocol/reassembly.hpp"
#include "session/backoff.hpp"
#include "session/client_shared.hpp"
#include "session/drop_summary.hpp"
#include "session/event_wait.hpp"
#include "session/periodic_ticks.hpp"
#include "session/registration_retry.hpp"
#include "session/worker.hpp"
#include "transport/transport.hpp"
#include "util/channel.hpp"

namespace torvane::session {

enum class SessionOutcome {
  Retry,  // the registration could not be sent; the wait is done, the connection released
  Lost,   // the session failed; its objects are still held until the caller releases them
  Stop,   // shutdown requested or no sender left; logged and released; the task ends
};

// The task's state a session works with.
struct SessionEnv {
  ChannelReceiver& outbound;
  ChannelSender& inbound;
  ClientShared& shared;
  const MacAddress& mac;
  const Timing& timing;
  ReconnectBackoff& backoff;
};

class Session {
 public:
  Session(SessionEnv env, std::unique_ptr<transport::Connection> connection);

  // Called once, right after the connect succeeded and `connected` was set.
  asio::awaitable<SessionOutcome> run();

  // Releases the reassembly table, the timers and the connection, in that order.
  void release();

 private:
  asio::awaitable<SessionOutcome> loop();
  std::optional<SessionOutcome> resend_registration(PeriodicTicks::Clock::time_point now);
  std::optional<SessionOutcome> drain_outbound(PeriodicTicks::Clock::time_point now);
  std::optional<SessionOutcome> send_queued(PeriodicTicks::Clock::time_point now,
                                            std::uint64_t& stale);
  void report_stale_drops(std::uint64_t dropped, PeriodicTicks::Clock::time_point now);
  std::optional<SessionOutcome> send_heartbeat();
  std::optional<SessionOutcome> handle_received();

  SessionEnv env_;
  std::unique_ptr<transport::Connection> connection_;
  std::optional<PeriodicTicks> heartbeat_;
  std::optional<PeriodicTicks> tx_poll_;
  std::optional<protocol::ReassemblyTable> reassembly_;
  std::optional<RegistrationRetry> registration_retry_;  // empty once Assigned has arrived
  DropSummary stale_drops_;
  EventWait events_;
};

}  // namespace torvane::session
