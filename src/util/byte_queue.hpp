#pragma once

// The bounded first-in-first-out queue of byte buffers that every stage of the datapath keeps in
// front of the next one: datagrams waiting for the congestion window, datagrams received and not
// yet handed out, frames for recv. It is one type so that the rules are the same everywhere (the
// one queue with a single producer and a single consumer on two threads, JavaScript's datagrams
// on their way to the session, is a ring that keeps the same rules: datagram_ring.hpp):
//
// - a bound in elements and in bytes, beyond which a push is refused and counted, the way a full
//   ring drops a packet;
// - an age bound: an element that has waited longer is discarded instead of handed out, since a
//   guest's TCP copes with a lost segment far better than with one that arrives seconds late;
// - a low-water mark: a queue that filled beyond it reports once when it has drained back to it,
//   so a producer that held back hears when to go on;
// - groups: elements pushed together are accepted whole or refused whole, and discarded whole
//   for their age, so the far end never gets the tail of something whose head is gone.
//
// Not thread-safe: Channel wraps it in a lock for the queues between threads. Storage is a ring
// that grows to the largest depth seen and then stays, so a steady flow allocates nothing here.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace torvane {

using Bytes = std::vector<std::uint8_t>;
using QueueClock = std::chrono::steady_clock;

// The queue clock's time read at its tick (a few milliseconds; CLOCK_MONOTONIC_COARSE, the base
// steady_clock counts from), for a producer that stamps every datagram: a precise read costs
// several times as much, and the age bounds it is judged by are a hundred times the tick. A
// stamp is never later than the precise time, so a datagram is at worst judged one tick older.
QueueClock::time_point coarse_queue_now();

struct ByteQueueLimits {
  std::size_t max_items = std::numeric_limits<std::size_t>::max();
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  // Elements queued longer than this are stale.
  QueueClock::duration max_age = QueueClock::duration::max();
  // In elements; see take_low_mark_crossing().
  std::size_t low_mark = std::numeric_limits<std::size_t>::max();
};

class ByteQueue {
 public:
  // Bytes a shared element may carry of its own, in front of the shared ones.
  static constexpr std::size_t kMaxOwnHead = 24;

  struct Entry {
    Bytes bytes;
    // Where the element starts in `bytes`: what comes before is headroom a later stage may
    // write its own prefix into without copying the element.
    std::size_t offset = 0;
    QueueClock::time_point queued_at{};
    bool continues_group = false;  // not the first element of a push_group
    // A shared element (push_shared): `head` then `body`, a view into a buffer `owner` keeps
    // alive for every queue that holds a piece of it; `bytes` is unused.
    std::shared_ptr<const void> owner;
    std::span<const std::uint8_t> body;
    std::array<std::uint8_t, kMaxOwnHead> head{};
    std::size_t head_size = 0;

    bool shared() const { return owner != nullptr; }
    // The element's bytes as one span; for an owned element only.
    std::span<const std::uint8_t> view() const {
      return std::span<const std::uint8_t>(bytes).subspan(offset);
    }
    // The element's bytes in order, as one or two spans (the second may be empty).
    std::array<std::span<const std::uint8_t>, 2> parts() const {
      if (!shared()) return {view(), {}};
      return {std::span<const std::uint8_t>(head.data(), head_size), body};
    }
    std::size_t size() const { return shared() ? head_size + body.size() : bytes.size() - offset; }
  };

  explicit ByteQueue(ByteQueueLimits limits = {}) : limits_(limits) {}

  // Moves the buffer in; the element is bytes[offset..]. False (the buffer discarded, the refusal
  // counted) when it would exceed either bound.
  bool push(Bytes item, QueueClock::time_point now, std::size_t offset = 0);
  bool push_copy(std::span<const std::uint8_t> item, QueueClock::time_point now);
  // An element made of `head` (at most kMaxOwnHead bytes, copied) and `body`, which is not
  // copied: `owner` keeps it alive until the element is gone. For the same bytes on their way
  // to many queues. False, as push, beyond a bound; also when the head is too long.
  bool push_shared(std::span<const std::uint8_t> head, std::shared_ptr<const void> owner,
                   std::span<const std::uint8_t> body, QueueClock::time_point now);
  // Every element or none; the group shares one queue time. A refused group counts each element.
  bool push_group(std::vector<Bytes>& group, QueueClock::time_point now);

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  std::size_t bytes() const { return bytes_; }
  // Pushes refused for the bound.
  std::uint64_t dropped() const { return dropped_; }
  const ByteQueueLimits& limits() const { return limits_; }

  // Holds more than 1/divisor of either bound: the marks of a hold that starts at one fill and
  // ends at a lower one.
  bool fuller_than(std::size_t divisor) const {
    return count_ > limits_.max_items / divisor || bytes_ > limits_.max_bytes / divisor;
  }

  // How many more elements of `largest` bytes each fit within both bounds.
  std::size_t room(std::size_t largest) const;

  // Puts an element taken out back in front of the oldest, whatever the bounds (it held its place
  // before), as a group's first element queued at `queued_at`: for a consumer that took more than
  // the next stage accepted.
  void push_front(Bytes item, QueueClock::time_point queued_at);

  // The oldest element. Only when !empty().
  const Entry& front() const { return slots_[head_]; }
  // Removes the oldest element and hands its buffer out (with its headroom; a shared element
  // as a copy of its bytes). Only when !empty().
  Bytes pop();
  // Removes the oldest element. Only when !empty().
  void drop_front();

  // Discards the stale elements at the head and returns how many. A group is judged by its first
  // element: once that went out the rest follow whatever their age, once it was discarded so are
  // they. Elements are queued in time order, so only the head can be stale.
  std::size_t drop_stale(QueueClock::time_point now) { return drop_stale(now, limits_.max_age); }
  std::size_t drop_stale(QueueClock::time_point now, QueueClock::duration max_age);

  // Moves up to `max` fresh elements to the end of `out`, oldest first, discarding the stale
  // ones met on the way (returned, counted against `max` too so a long stale run cannot make one
  // call unbounded). Elements taken are plain buffers: take() is for queues without headroom.
  std::size_t take(std::size_t max, QueueClock::time_point now, QueueClock::duration max_age,
                   std::vector<Bytes>& out);

  // True once each time the queue, having held more than the low mark, has drained to it.
  bool take_low_mark_crossing();

  void clear();

 private:
  Entry& slot(std::size_t index) { return slots_[(head_ + index) & (slots_.size() - 1)]; }
  bool fits(std::size_t items, std::size_t bytes) const;
  void grow_if_full();
  void append(Bytes item, std::size_t offset, QueueClock::time_point now, bool continues_group);
  // Frees the head slot (its buffer already moved out or to be discarded).
  void advance_head(bool handed_out);

  ByteQueueLimits limits_;
  std::vector<Entry> slots_;  // a ring; its size is 0 or a power of two
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool above_low_mark_ = false;
  // Whether the element removed last was handed out rather than discarded: the rest of its group
  // shares its fate.
  bool last_removed_handed_out_ = true;
};

}  // namespace torvane
