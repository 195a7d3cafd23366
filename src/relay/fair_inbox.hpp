#pragma once

// Received datagrams waiting for the relay, one queue per session, handed out in turns: one
// datagram of each session that has any, then the next round. A session that sends faster than
// the relay handles its datagrams fills only its own queue, and past its bound loses its own
// newest datagrams, while a quiet session's datagram waits at most one round. Without turns the
// relay would take datagrams in arrival order, and one flooding session would decide how long
// every other session waits.
//
// The bounds are in bytes, each datagram charged its size and what keeping it costs: one QUIC
// packet may carry a hundred tiny datagrams, so a count would cut a burst of small frames that
// a byte bound lets through.
//
// A datagram's buffer comes back with recycle() once it has been handled, and carries a later
// datagram: the relay then allocates nothing per datagram while it keeps up. A session's queue
// stays when it empties, for the same reason, until the session is forgotten.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "relay/relay_types.hpp"

namespace torvane::relay {

class FairInbox {
 public:
  FairInbox(std::size_t per_session_bytes, std::size_t total_bytes)
      : bound_(per_session_bytes), total_bound_(total_bytes) {}

  // What a datagram of this size is charged while it waits.
  static constexpr std::size_t charge(std::size_t size) { return size + kKeepingCost; }

  // Copies the datagram in; false (and nothing kept) when the session's queue or the whole
  // inbox is full.
  bool push(SessionId session, std::span<const std::uint8_t> datagram);

  struct Item {
    SessionId session;
    std::vector<std::uint8_t> datagram;
  };
  // The next datagram in turn; empty when nothing waits but what held sessions have.
  std::optional<Item> pop();
  // Takes back a popped datagram's buffer for a later push. A few are kept, none larger than
  // a datagram can be, so that spares stay a small, fixed amount of memory.
  void recycle(std::vector<std::uint8_t>&& buffer);
  std::size_t spare_buffers() const { return spares_.size(); }

  // A held session's datagrams wait, in order, and lose their turns until it is released; it
  // may still push within its bound.
  void hold(SessionId session);
  void release(SessionId session);

  // Drops what a closed session left waiting, and its hold.
  void forget(SessionId session);

  bool empty() const { return waiting_ == 0; }
  // Whether pop() has something: a session that is not held has datagrams waiting.
  bool ready() const { return !turns_.empty(); }
  std::size_t waiting() const { return waiting_; }  // datagrams
  std::size_t waiting_for(SessionId session) const;
  std::size_t bytes_for(SessionId session) const;  // as charged
  std::size_t bound() const { return bound_; }
  std::size_t bytes() const { return bytes_; }  // as charged

 private:
  // The vector's own size and its allocation's header, and the queue's slot.
  static constexpr std::size_t kKeepingCost = 64;
  // Enough for what a drain hands back between two reads of the socket.
  static constexpr std::size_t kSpareBuffers = 256;
  // Above the largest datagram a QUIC packet of this relay carries: larger buffers are not kept.
  static constexpr std::size_t kLargestSpare = 2048;

  struct Queue {
    std::deque<std::vector<std::uint8_t>> datagrams;
    std::size_t bytes = 0;
  };

  std::size_t bound_;
  std::size_t total_bound_;
  std::unordered_map<SessionId, Queue> queues_;
  // Sessions with something waiting and not held, in turn order; each appears once.
  std::deque<SessionId> turns_;
  std::unordered_set<SessionId> held_;
  std::vector<std::vector<std::uint8_t>> spares_;
  std::size_t waiting_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace torvane::relay
