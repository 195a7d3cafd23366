#pragma once

// The session loop's wait for the first of its three events. Each wait looks at the events from a
// start drawn at random, cyclically, so that none of them can starve the others when several are
// ready at once.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <random>

#include "session/periodic_ticks.hpp"
#include "transport/transport.hpp"

namespace torvane::session {

enum class SessionEvent { TxPoll = 0, Heartbeat = 1, Received = 2 };

inline constexpr std::size_t kSessionEventCount = 3;

// The first ready event looking from `start` (0..2) cyclically: for start 1 the order is 1, 2, 0.
std::optional<SessionEvent> first_ready(std::size_t start,
                                        const std::array<bool, kSessionEventCount>& ready);

class EventWait {
 public:
  explicit EventWait(std::uint32_t seed = std::random_device{}()) : random_(seed) {}

  // Completes with the event taken; a timer tick taken is consumed, the others stay due. A
  // datagram is only announced: the caller takes it from the connection.
  asio::awaitable<SessionEvent> next(PeriodicTicks& tx_poll, PeriodicTicks& heartbeat,
                                     transport::Connection& connection);

  // The start the next wait will use; tests read the draws through it.
  std::size_t draw_start();

 private:
  std::minstd_rand random_;
  std::uniform_int_distribution<std::size_t> start_{0, kSessionEventCount - 1};
};

}  // namespace torvane::session
