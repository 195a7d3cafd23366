#include "session/session_loop.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/control.hpp"
#include "session/dispatch.hpp"
#include "util/log.hpp"

namespace torvane::session {

Session::Session(SessionEnv env, std::unique_ptr<transport::Connection> connection)
    : env_(env), connection_(std::move(connection)) {}

void Session::release() {
  reassembly_.reset();
  heartbeat_.reset();
  connection_.reset();
}

asio::awaitable<SessionOutcome> Session::run() {
  connection_->set_change_bell(env_.wake.local_when_sleeping());
  const auto registration = connection_->send_datagram(protocol::make_register(env_.mac));
  if (!registration) {
    log::error("[WebTransport] Failed to send registration: {}", registration.error().text);
    env_.shared.connected = false;
    co_await env_.backoff.wait();
    release();
    co_return SessionOutcome::Retry;
  }

  // The first heartbeat is due at once, so it follows the registration.
  const auto now = Clock::now();
  heartbeat_.emplace(env_.timing.heartbeat_period, now);
  reassembly_.emplace();
  registration_retry_.emplace(env_.timing.register_retry_first, env_.timing.register_retry_longest,
                              now);
  co_return co_await loop();
}

asio::awaitable<SessionOutcome> Session::loop() {
  for (;;) {
    if (env_.shared.shutdown_requested) {
      log::info("[WebTransport] Shutdown requested during connection");
      release();
      co_return SessionOutcome::Stop;
    }

    resume_receiving_if_inbound_drained();
    const std::optional<SessionEvent> event = co_await events_.next(
        SessionSources{env_.outbound, *connection_, env_.wake, next_timer_due(),
                       &env_.shared.awaited_answer, !receiving_paused_since_.has_value()});
    if (!event) continue;  // woken to look at the flags again
    std::optional<SessionOutcome> outcome;
    switch (*event) {
      case SessionEvent::Outbound:
        outcome = drain_outbound(Clock::now());
        break;
      case SessionEvent::Timer:
        outcome = handle_timers(Clock::now());
        break;
      case SessionEvent::Received:
        outcome = handle_received();
        break;
    }
    if (outcome) co_return *outcome;
    // A wait that finds its event ready does not return to the event loop, so a queue that
    // stays ready would keep the connection from writing what was just handed to it, from
    // reading what arrived and from the ACKs that open its window. They run between batches.
    if (*event != SessionEvent::Timer) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

// The earliest of the heartbeat, the next Register while no Assigned has come, and the summary
// of stale drops that the rate limit holds back.
Session::Clock::time_point Session::next_timer_due() const {
  Clock::time_point due = heartbeat_->next_due();
  if (registration_retry_) due = std::min(due, registration_retry_->next_due());
  if (const auto held_back = stale_drops_.held_back_until()) due = std::min(due, *held_back);
  if (receiving_paused_since_) {
    due = std::min(due, *receiving_paused_since_ + env_.timing.inbound_pause_longest);
  }
  return due;
}

// Every timer that is due, each one tick: ticks that fell due while the loop was busy come one
// per turn until the heartbeat has caught up.
std::optional<SessionOutcome> Session::handle_timers(Clock::time_point now) {
  if (heartbeat_->due(now)) {
    heartbeat_->take();
    if (auto outcome = send_heartbeat()) return outcome;
  }
  if (auto outcome = resend_registration(now)) return outcome;
  report_stale_drops(0, now);
  if (receiving_paused_since_ &&
      now >= *receiving_paused_since_ + env_.timing.inbound_pause_longest) {
    // A receiver that takes slowly is waited for as long as it takes: what it cannot take yet
    // stays with the connection, which holds the sender back.
    if (const std::uint64_t taken = env_.inbound.elements_taken(); taken != taken_when_paused_) {
      receiving_paused_since_ = now;
      taken_when_paused_ = taken;
      return std::nullopt;
    }
    receiving_paused_since_.reset();
    inbound_stalled_ = true;
    log::debug(
        "[WebTransport] Receive queue still full after {}ms: dropping what it cannot take",
        std::chrono::duration_cast<std::chrono::milliseconds>(env_.timing.inbound_pause_longest)
            .count());
  }
  return std::nullopt;
}

// A refused Register ends the session like any other datagram the loop cannot send.
std::optional<SessionOutcome> Session::resend_registration(Clock::time_point now) {
  if (!registration_retry_) return std::nullopt;
  if (env_.shared.registered) {
    registration_retry_.reset();
    return std::nullopt;
  }
  if (!registration_retry_->due(now)) return std::nullopt;
  if (auto sent = connection_->send_datagram(protocol::make_register(env_.mac)); !sent) {
    log::warn("[WebTransport] Failed to resend registration: {}", sent.error().text);
    return SessionOutcome::Lost;
  }
  registration_retry_->sent(Clock::now());
  log::debug("[WebTransport] No assignment yet, registration sent again (attempt {})",
             registration_retry_->sends());
  return std::nullopt;
}

// One batch: no more than the connection has room for, and no more than a turn's worth, so a
// sender as fast as the drain cannot keep the session from its heartbeats, from what the relay
// sends or from a shutdown. What stays queued is taken in later turns, in order. What has waited
// too long is dropped on the way and counts against the same budget.
std::optional<SessionOutcome> Session::drain_outbound(Clock::time_point now) {
  std::uint64_t stale = 0;
  const std::optional<SessionOutcome> outcome = send_queued(now, stale);
  report_stale_drops(stale, now);
  return outcome;
}

std::optional<SessionOutcome> Session::send_queued(Clock::time_point now, std::uint64_t& stale) {
  // At least one take, so that a queue whose senders are gone is noticed; a take that finds an
  // element when there is no room would have nowhere to put it, so then only look.
  const std::size_t room = connection_->datagram_room();
  if (room == 0) {
    const ChannelReceiver::Look look = env_.outbound.look();
    if (look.items > 0 || !look.senders_gone) return std::nullopt;
  }
  const std::size_t budget = std::max<std::size_t>(std::min(room, kMaxDatagramsPerTurn), 1);
  // Each datagram leaves its slot as a buffer of this thread's own, behind the headroom the
  // transport writes its prefix into: the slot goes back to JavaScript, and the buffer is
  // allocated and freed on this thread alone.
  bool refused = false;
  const BatchResult taken = env_.outbound.drain(
      budget, now, env_.timing.outbound_max_age, [&](std::span<const std::uint8_t> datagram) {
        transport::Datagram buffer;
        buffer.reserve(env_.outbound_headroom + datagram.size());
        buffer.resize(env_.outbound_headroom);
        buffer.insert(buffer.end(), datagram.begin(), datagram.end());
        if (auto sent = connection_->send_datagram(std::move(buffer), env_.outbound_headroom);
            !sent) {
          // The one refused is gone; what is queued behind it waits for the next session.
          log::error("Failed to send datagram: {}", sent.error().text);
          refused = true;
        }
        return !refused;
      });
  if (taken.stale > 0) {
    stale += taken.stale;
    env_.shared.stale_outbound_drops += taken.stale;
  }
  if (refused) return SessionOutcome::Lost;
  if (taken.status == TakeStatus::Disconnected) {
    log::warn("[WebTransport] TX channel disconnected");
    release();
    return SessionOutcome::Stop;
  }
  return std::nullopt;
}

void Session::report_stale_drops(std::uint64_t dropped, Clock::time_point now) {
  if (const std::uint64_t reported = stale_drops_.add(dropped, now); reported > 0) {
    log::debug("[WebTransport] Dropped {} datagrams that waited over {}ms in the TX channel",
               reported,
               std::chrono::duration_cast<std::chrono::milliseconds>(env_.timing.outbound_max_age)
                   .count());
  }
}

std::optional<SessionOutcome> Session::send_heartbeat() {
  if (auto sent = connection_->send_datagram(protocol::make_heartbeat()); !sent) {
    log::warn("[WebTransport] Failed to send heartbeat: {}", sent.error().text);
    return SessionOutcome::Lost;
  }
  log::trace("[WebTransport] Heartbeat sent");
  return std::nullopt;
}

// A batch, like the drain: the relay's datagrams arrive as fast as ours leave, and taking one per
// turn against a batch of ours would let the connection's receive queue overflow.
std::optional<SessionOutcome> Session::handle_received() {
  received_batch_.clear();
  // No more than the InboundQueue has room for, so that a batch does not overflow what the pause
  // protects; once given up on (stalled), whole batches, so the connection keeps reading.
  const std::size_t most = inbound_stalled_ ? kMaxDatagramsPerTurn
                                            : std::clamp<std::size_t>(env_.inbound.free_items(), 1,
                                                                      kMaxDatagramsPerTurn);
  const Result<void> taken = connection_->take_received_batch(most, received_batch_);
  for (transport::Datagram& datagram : received_batch_) {
    dispatch_datagram(std::move(datagram),
                      DispatchTargets{env_.shared, env_.inbound, *reassembly_});
  }
  pause_receiving_if_inbound_fills(Clock::now());
  if (!taken) {
    log::warn("[WebTransport] Connection lost: {}", taken.error().text);
    return SessionOutcome::Lost;
  }
  return std::nullopt;
}

// JavaScript takes frames more slowly than they come: what arrives waits in the connection,
// which holds its reading once its own queue fills, so the relay and then the sender slow down.
void Session::pause_receiving_if_inbound_fills(Clock::time_point now) {
  if (receiving_paused_since_ || inbound_stalled_) return;
  if (env_.inbound.await_room_if_filling()) {
    receiving_paused_since_ = now;
    taken_when_paused_ = env_.inbound.elements_taken();
  }
}

// The room notifier raised the wake; this is where the loop sees what it meant.
void Session::resume_receiving_if_inbound_drained() {
  if ((!receiving_paused_since_ && !inbound_stalled_) || env_.inbound.room_awaited()) return;
  receiving_paused_since_.reset();
  inbound_stalled_ = false;
}

}  // namespace torvane::session
