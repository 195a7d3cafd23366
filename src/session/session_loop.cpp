#include "session/session_loop.hpp"

#include <algorithm>

#include "protocol/control.hpp"
#include "session/dispatch.hpp"
#include "util/log.hpp"

namespace torvane::session {

Session::Session(SessionEnv env, std::unique_ptr<transport::Connection> connection)
    : env_(env), connection_(std::move(connection)) {}

void Session::release() {
  reassembly_.reset();
  tx_poll_.reset();
  heartbeat_.reset();
  connection_.reset();
}

asio::awaitable<SessionOutcome> Session::run() {
  const auto registration = connection_->send_datagram(protocol::make_register(env_.mac));
  if (!registration) {
    log::error("[WebTransport] Failed to send registration: {}", registration.error().text);
    env_.shared.connected = false;
    co_await env_.backoff.wait();
    release();
    co_return SessionOutcome::Retry;
  }

  // Both timers are due at once, so the first heartbeat and drain follow the registration.
  const auto now = PeriodicTicks::Clock::now();
  heartbeat_.emplace(env_.timing.heartbeat_period, now);
  tx_poll_.emplace(env_.timing.tx_poll_period, now);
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

    std::optional<SessionOutcome> outcome;
    switch (co_await events_.next(*tx_poll_, *heartbeat_, *connection_)) {
      case SessionEvent::TxPoll: {
        const auto now = PeriodicTicks::Clock::now();
        outcome = resend_registration(now);
        if (!outcome) outcome = drain_outbound(now);
        break;
      }
      case SessionEvent::Heartbeat:
        outcome = send_heartbeat();
        break;
      case SessionEvent::Received:
        outcome = handle_received();
        break;
    }
    if (outcome) co_return *outcome;
  }
}

// Checked on every poll tick, which comes often enough for a schedule counted in tenths of a
// second. A refused Register ends the session like any other datagram the loop cannot send.
std::optional<SessionOutcome> Session::resend_registration(PeriodicTicks::Clock::time_point now) {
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
  registration_retry_->sent(PeriodicTicks::Clock::now());
  log::debug("[WebTransport] No assignment yet, registration sent again (attempt {})",
             registration_retry_->sends());
  return std::nullopt;
}

// Everything queued when the tick comes goes out in this one tick. What JavaScript adds while it
// runs waits for the next tick: a sender as fast as the drain would otherwise keep the session
// from its heartbeats, from what the relay sends and from a shutdown for as long as it sends.
// At least one take, so that a queue whose senders are gone is noticed. What has waited too
// long is dropped on the way and counts against the same budget.
std::optional<SessionOutcome> Session::drain_outbound(PeriodicTicks::Clock::time_point now) {
  std::uint64_t stale = 0;
  const std::optional<SessionOutcome> outcome = send_queued(now, stale);
  // Also when nothing was dropped: that lets out a summary the rate limit held back.
  report_stale_drops(stale, now);
  return outcome;
}

std::optional<SessionOutcome> Session::send_queued(PeriodicTicks::Clock::time_point now,
                                                   std::uint64_t& stale) {
  std::size_t budget = std::max<std::size_t>(env_.outbound.size(), 1);
  while (budget > 0) {
    TakeResult taken = env_.outbound.take_fresh(now, env_.timing.outbound_max_age);
    if (taken.stale > 0) {
      stale += taken.stale;
      env_.shared.stale_outbound_drops += taken.stale;
    }
    budget -= std::min(budget, taken.stale + 1);
    switch (taken.status) {
      case TakeStatus::Item:
        if (auto sent = connection_->send_datagram(taken.item); !sent) {
          log::error("Failed to send datagram: {}", sent.error().text);
          return SessionOutcome::Lost;
        }
        break;
      case TakeStatus::Empty:
        return std::nullopt;
      case TakeStatus::Disconnected:
        log::warn("[WebTransport] TX channel disconnected");
        release();
        return SessionOutcome::Stop;
    }
  }
  return std::nullopt;
}

void Session::report_stale_drops(std::uint64_t dropped, PeriodicTicks::Clock::time_point now) {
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

std::optional<SessionOutcome> Session::handle_received() {
  auto received = connection_->take_received();
  if (!received) {
    log::warn("[WebTransport] Connection lost: {}", received.error().text);
    return SessionOutcome::Lost;
  }
  dispatch_datagram(std::move(received).value(),
                    DispatchTargets{env_.shared, env_.inbound, *reassembly_});
  return std::nullopt;
}

}  // namespace torvane::session
