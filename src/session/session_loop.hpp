#pragma once

// One established session: register the MAC with the relay, then until the session ends send a
// heartbeat every period, move what the OutboundQueue holds onto the connection as fast as the
// connection takes it, and hand every received datagram to the dispatch. Until the relay's
// Assigned arrives, Register goes out again on its schedule.
//
// The loop sleeps until there is work (see event_wait.hpp). It takes from the OutboundQueue only
// what the connection has room for, so nothing the client accepted is dropped inside the
// connection; the rest stays queued, in order, and fills the queue up to its bound, where send()
// starts saying false. One turn sends a batch at most, so that receiving, timers and a shutdown
// get their turn between batches however much is queued.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "protocol/reassembly.hpp"
#include "session/backoff.hpp"
#include "session/client_shared.hpp"
#include "session/drop_summary.hpp"
#include "session/event_wait.hpp"
#include "session/periodic_ticks.hpp"
#include "session/registration_retry.hpp"
#include "session/wake_signal.hpp"
#include "session/worker.hpp"
#include "transport/transport.hpp"
#include "util/channel.hpp"
#include "util/datagram_ring.hpp"

namespace torvane::session {

// Datagrams moved from the OutboundQueue to the connection, or received datagrams handled, in
// one turn of the loop at most.
inline constexpr std::size_t kMaxDatagramsPerTurn = 64;

enum class SessionOutcome {
  Retry,  // the registration could not be sent; the wait is done, the connection released
  Lost,   // the session failed; its objects are still held until the caller releases them
  Stop,   // shutdown requested or no sender left; logged and released; the task ends
};

// The task's state a session works with.
struct SessionEnv {
  DatagramRingReceiver& outbound;
  ChannelSender& inbound;
  ClientShared& shared;
  const MacAddress& mac;
  const Timing& timing;
  ReconnectBackoff& backoff;
  WakeSignal& wake;  // raised by other threads: a frame queued, the senders gone, a shutdown
  // Bytes left free in front of each queued datagram for the transport's prefix.
  std::size_t outbound_headroom = 0;
};

class Session {
 public:
  Session(SessionEnv env, std::unique_ptr<transport::Connection> connection);

  // Called once, right after the connect succeeded and `connected` was set.
  asio::awaitable<SessionOutcome> run();

  // Releases the reassembly table, the timers and the connection, in that order.
  void release();

 private:
  using Clock = PeriodicTicks::Clock;

  asio::awaitable<SessionOutcome> loop();
  Clock::time_point next_timer_due() const;
  std::optional<SessionOutcome> handle_timers(Clock::time_point now);
  std::optional<SessionOutcome> resend_registration(Clock::time_point now);
  std::optional<SessionOutcome> drain_outbound(Clock::time_point now);
  std::optional<SessionOutcome> send_queued(Clock::time_point now, std::uint64_t& stale);
  void report_stale_drops(std::uint64_t dropped, Clock::time_point now);
  std::optional<SessionOutcome> send_heartbeat();
  std::optional<SessionOutcome> handle_received();
  void pause_receiving_if_inbound_fills(Clock::time_point now);
  void resume_receiving_if_inbound_drained();

  SessionEnv env_;
  std::unique_ptr<transport::Connection> connection_;
  std::optional<PeriodicTicks> heartbeat_;
  std::optional<protocol::ReassemblyTable> reassembly_;
  std::optional<RegistrationRetry> registration_retry_;  // empty once Assigned has arrived
  DropSummary stale_drops_;
  EventWait events_;
  // Reused from batch to batch, so a turn allocates nothing for its list.
  std::vector<transport::Datagram> received_batch_;
  // Set while the session takes nothing in, waiting for the InboundQueue to drain; moved on
  // whenever JavaScript has taken a frame since, so only a pause without a take runs out.
  std::optional<Clock::time_point> receiving_paused_since_;
  std::uint64_t taken_when_paused_ = 0;  // InboundQueue elements JavaScript had taken by then
  // The last pause ran out before the queue drained: no new one until it has.
  bool inbound_stalled_ = false;
};

}  // namespace torvane::session
