#pragma once

// The session loop's wait for the first of its three events: the OutboundQueue has something the
// connection can take (or has lost its senders), one of the session's timers is due, or a
// datagram has arrived. Each wait looks at the events from a start drawn at random, cyclically,
// so that none of them can starve the others when several are ready at once.
//
// When no event is ready the loop sleeps until a timer falls due, a datagram arrives, the
// connection has room again, or another thread raises the wake signal (a frame queued into an
// empty queue, the last sender gone, a shutdown request). Only while the receiver is answering
// news of frames does it look again at every turn of its event loop first, for a bounded moment
// (answer_window.hpp): the answer is due then, and a sleep would have to be woken for it.

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

#include "session/answer_window.hpp"
#include "session/wake_signal.hpp"
#include "transport/transport.hpp"
#include "util/channel.hpp"
#include "util/datagram_ring.hpp"

namespace torvane::session {

enum class SessionEvent { Outbound = 0, Timer = 1, Received = 2 };

inline constexpr std::size_t kSessionEventCount = 3;

// The first ready event looking from `start` (0..2) cyclically: for start 1 the order is 1, 2, 0.
std::optional<SessionEvent> first_ready(std::size_t start,
                                        const std::array<bool, kSessionEventCount>& ready);

// What one wait looks at. The timers are the caller's: it says when the earliest is due.
struct SessionSources {
  DatagramRingReceiver& outbound;
  // Its change bell must ring wake.local_when_sleeping(): that is how a datagram or more room
  // ends the sleep.
  transport::Connection& connection;
  WakeSignal& wake;
  std::chrono::steady_clock::time_point timers_due;
  // While set, the wait looks for the receiver's answer before it sleeps (answer_window.hpp).
  const AwaitedAnswer* awaited_answer = nullptr;
  // False while the session takes nothing in (the InboundQueue is waiting to drain): what
  // arrives is then no event.
  bool receiving = true;
};

// Outbound work is ready when a queued datagram can go out now, or when the queue is empty and
// its senders are gone (the session must hear of that). Queued datagrams the connection has no
// room for wait: they are not work yet.
bool outbound_ready(DatagramRingReceiver& outbound, const transport::Connection& connection);

class EventWait {
 public:
  explicit EventWait(std::uint32_t seed = std::random_device{}()) : random_(seed) {}

  // The event taken, if one is ready at once or after one sleep; none when the sleep was ended
  // by the wake signal alone, so that the caller looks at its flags (shutdown) again. Nothing is
  // consumed: the caller handles the event (takes the datagram, the due timers, the queue).
  asio::awaitable<std::optional<SessionEvent>> next(SessionSources sources);

  // The start the next wait will use; tests read the draws through it.
  std::size_t draw_start();

 private:
  std::minstd_rand random_;
  std::uniform_int_distribution<std::size_t> start_{0, kSessionEventCount - 1};
};

}  // namespace torvane::session
