#pragma once

// The queue between exactly one producing thread (JavaScript calling send) and one consuming
// thread (the session's worker): a ring of fixed-size slots allocated once, so that a steady flow
// allocates and frees nothing on the producer's side and the two threads never wait on a lock
// for each other. The producer writes a datagram straight into its slot; the consumer reads it
// there and lets the slot go after the next stage has taken its own copy.
//
// The rules are those of ByteQueue, kept exactly: a bound in datagrams and in bytes beyond which
// a push is refused whole and counted; groups pushed together are accepted whole or refused
// whole and share one queue time; a datagram that waited longer than the consumer's age bound is
// discarded, a group judged by its first datagram.
//
// Each index is written by one side only. The producer publishes a push with the new tail and
// the consumer frees slots with the new head. The byte bound works with two monotonic counts,
// bytes pushed and bytes taken; the producer keeps the last count (and head) it saw and reads
// the consumer's again only when the one it has says the ring is full.
//
// The consumer may install a notifier, called when a push finds the ring empty and when the
// producer goes: once per edge, not per datagram. Producer and consumer use sequentially
// consistent operations on the indices, so a consumer that announces its sleep and then looks
// again, and a producer that publishes and then reads the head, never both miss the news (see
// session/wake_signal.hpp). Installing and calling the notifier share a lock, taken only on an
// edge, so once set_notifier returns no call of the old one is under way.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "util/byte_queue.hpp"
#include "util/channel.hpp"

namespace torvane {

struct DatagramRingBounds {
  std::size_t max_items = 1024;
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  // The largest datagram a slot holds; a longer one is refused.
  std::size_t slot_bytes = 1024;
};

namespace detail {

struct RingSlot {
  QueueClock::time_point queued_at{};
  std::uint32_t size = 0;
  bool continues_group = false;  // not the first datagram of its push
};

struct DatagramRingState {
  explicit DatagramRingState(DatagramRingBounds b);

  const DatagramRingBounds bounds;
  const std::size_t mask;  // slot count - 1; the slot count is a power of two ≥ max_items
  std::unique_ptr<RingSlot[]> slots;
  std::unique_ptr<std::uint8_t[]> storage;  // slot i's bytes at i * slot_bytes

  std::uint8_t* bytes_of(std::uint64_t position) {
    return storage.get() + (position & mask) * bounds.slot_bytes;
  }
  RingSlot& slot(std::uint64_t position) { return slots[position & mask]; }

  // The two indices share a cache line: every push writes the tail and then reads the head,
  // every drain reads the tail and writes the head, so with the line each side takes both, one
  // transfer per hand-over instead of two.
  alignas(64) std::atomic<std::uint64_t> tail{0};  // written by the producer
  std::atomic<std::uint64_t> head{0};              // written by the consumer
  std::atomic<bool> producer_gone{false};
  std::atomic<bool> consumer_gone{false};

  // The producer's own, and the refusals it counts.
  alignas(64) std::uint64_t bytes_pushed = 0;
  std::uint64_t seen_head = 0;
  std::uint64_t seen_bytes_taken = 0;
  std::atomic<std::uint64_t> dropped{0};

  // The consumer's: what it took, which the producer reads only when the byte bound seems
  // reached, and whether the datagram removed last was handed out rather than discarded, which
  // the rest of its group follows.
  alignas(64) std::atomic<std::uint64_t> bytes_taken{0};
  bool last_handed_out = true;

  alignas(64) std::mutex notifier_mutex;
  std::function<void()> notify;

  void notify_edge() {
    std::lock_guard lock(notifier_mutex);
    if (notify) notify();
  }
};

}  // namespace detail

// The producing end; one thread at a time.
class DatagramRingSender {
 public:
  DatagramRingSender() = default;
  explicit DatagramRingSender(std::shared_ptr<detail::DatagramRingState> s)
      : state_(std::move(s)) {}
  DatagramRingSender(DatagramRingSender&&) noexcept = default;
  DatagramRingSender& operator=(DatagramRingSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~DatagramRingSender() { reset(); }

  // Writes `count` datagrams of `total_bytes` together into consecutive slots, all or none:
  // `fill(index, slot)` writes datagram `index` into the slot's bytes and returns its length
  // (at most the slot's size; the lengths add up to total_bytes). Refused beyond a bound (each
  // datagram counted) or when total_bytes cannot fit into `count` slots.
  template <class Fill>
  PushResult push_group(std::size_t count, std::size_t total_bytes, QueueClock::time_point now,
                        Fill&& fill) {
    if (!state_ || state_->consumer_gone.load(std::memory_order_acquire)) {
      return PushResult::Disconnected;
    }
    detail::DatagramRingState& s = *state_;
    if (count == 0) return PushResult::Accepted;
    if (!fits(count, total_bytes)) {
      s.dropped.fetch_add(count, std::memory_order_relaxed);
      return PushResult::Full;
    }
    const std::uint64_t tail = s.tail.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < count; ++i) {
      detail::RingSlot& slot = s.slot(tail + i);
      const std::size_t size =
          fill(i, std::span<std::uint8_t>(s.bytes_of(tail + i), s.bounds.slot_bytes));
      slot.size = static_cast<std::uint32_t>(size);
      slot.queued_at = now;
      slot.continues_group = i > 0;
    }
    s.bytes_pushed += total_bytes;
    s.tail.store(tail + count, std::memory_order_seq_cst);
    // Empty before this push: the consumer took everything up to here.
    if (s.head.load(std::memory_order_seq_cst) == tail) s.notify_edge();
    return PushResult::Accepted;
  }

  PushResult push(std::span<const std::uint8_t> datagram,
                  QueueClock::time_point queued_at = QueueClock::now());
  PushResult push(const Bytes& datagram, QueueClock::time_point queued_at = QueueClock::now()) {
    return push(std::span<const std::uint8_t>(datagram), queued_at);
  }
  // All or none, as push_group.
  PushResult push_all(const std::vector<Bytes>& group,
                      QueueClock::time_point queued_at = QueueClock::now());

  // Lets go: the consumer drains what is queued and then hears Disconnected.
  void reset();

  explicit operator bool() const { return state_ != nullptr; }

 private:
  bool fits(std::size_t count, std::size_t total_bytes);

  std::shared_ptr<detail::DatagramRingState> state_;
};

// The consuming end; one thread at a time.
class DatagramRingReceiver {
 public:
  DatagramRingReceiver() = default;
  explicit DatagramRingReceiver(std::shared_ptr<detail::DatagramRingState> s)
      : state_(std::move(s)) {}
  DatagramRingReceiver(DatagramRingReceiver&&) noexcept = default;
  DatagramRingReceiver& operator=(DatagramRingReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~DatagramRingReceiver() { reset(); }

  // Hands up to `max` fresh datagrams, oldest first, to `send(bytes)` in place, discarding the
  // stale ones met on the way (counted against `max` too). A send that returns false has taken
  // its datagram but wants no more: the rest stay queued, in order. Slots are let go once, at
  // the end, so a batch costs the producer one look at the consumer's progress.
  template <class Send>
  BatchResult drain(std::size_t max, QueueClock::time_point now, QueueClock::duration max_age,
                    Send&& send) {
    if (!state_) return {TakeStatus::Disconnected};
    detail::DatagramRingState& s = *state_;
    // Read before the tail: a producer that went had published all it pushed.
    const bool gone = s.producer_gone.load(std::memory_order_seq_cst);
    const std::uint64_t tail = s.tail.load(std::memory_order_seq_cst);
    std::uint64_t head = s.head.load(std::memory_order_relaxed);
    std::uint64_t bytes = 0;
    std::size_t taken = 0;
    std::size_t stale = 0;
    for (std::size_t budget = max; budget > 0 && head < tail; --budget) {
      const detail::RingSlot& slot = s.slot(head);
      const bool fresh = slot.continues_group
                             ? s.last_handed_out
                             : now <= slot.queued_at || now - slot.queued_at <= max_age;
      const std::span<const std::uint8_t> datagram(s.bytes_of(head), slot.size);
      bytes += slot.size;
      ++head;
      s.last_handed_out = fresh;
      if (!fresh) {
        ++stale;
        continue;
      }
      ++taken;
      if (!send(datagram)) break;
    }
    s.bytes_taken.store(s.bytes_taken.load(std::memory_order_relaxed) + bytes,
                        std::memory_order_release);
    s.head.store(head, std::memory_order_seq_cst);
    if (taken > 0) return {TakeStatus::Item, taken, stale};
    return {gone && head == tail ? TakeStatus::Disconnected : TakeStatus::Empty, 0, stale};
  }

  // Copies for callers that want buffers of their own (and tests).
  TakeResult try_take();
  TakeResult take_fresh(QueueClock::time_point now, QueueClock::duration max_age);
  BatchResult take_batch(std::size_t max, std::vector<Bytes>& out);

  std::size_t size() const;
  // Pushes refused for a bound.
  std::uint64_t dropped() const;
  bool senders_gone() const;
  ChannelReceiver::Look look() const;

  // Installs (or, when empty, removes) the notifier; see the top of this file.
  void set_notifier(std::function<void()> notify);

  // Lets go: later pushes fail; what is queued is freed with the last end.
  void reset();

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::DatagramRingState> state_;
};

struct DatagramRing {
  DatagramRingSender sender;
  DatagramRingReceiver receiver;
};

DatagramRing make_datagram_ring(DatagramRingBounds bounds = {});

}  // namespace torvane
