/*
 * Passes datagrams from one thread to another through preallocated slots, without a lock on the
 * data path. Both pushes go through push_group, which asks fits for space before any byte is
 * written, and the takes are copying wrappers around drain. Each end sets its own gone flag before
 * it lets go of the shared state, which lives until both have.
 */
#include "util/datagram_ring.hpp"

#include <algorithm>
#include <bit>

namespace torvane {

namespace detail {

// The slot count is rounded up for the mask, but max_items stays the bound: 1000 gives 1024 slots
// and a mask of 1023. A max_items of 0 still gets one slot, though every push is refused.
DatagramRingState::DatagramRingState(DatagramRingBounds b)
    : bounds(b),
      mask(std::bit_ceil(std::max<std::size_t>(b.max_items, 1)) - 1),
      slots(std::make_unique<RingSlot[]>(mask + 1)),
      // Left uninitialised: a slot's bytes are written before they are read.
      storage(std::make_unique_for_overwrite<std::uint8_t[]>((mask + 1) * b.slot_bytes)) {}

}  // namespace detail

bool DatagramRingSender::fits(std::size_t count, std::size_t total_bytes) {
  detail::DatagramRingState& s = *state_;
  if (total_bytes > count * s.bounds.slot_bytes || count > s.bounds.max_items) return false;
  const std::uint64_t tail = s.tail.load(std::memory_order_relaxed);
  // seen_head can only lag behind the real head, so an old value overstates the fill and never
  // lets a push overwrite an unread slot. With a bound of 4, tail 10 and seen_head 6, one more
  // does not fit until the head is read again.
  const auto items_fit = [&] { return tail + count - s.seen_head <= s.bounds.max_items; };
  const auto bytes_fit = [&] {
    const std::uint64_t queued = s.bytes_pushed - s.seen_bytes_taken;
    return queued <= s.bounds.max_bytes && total_bytes <= s.bounds.max_bytes - queued;
  };
  // What the consumer had freed when we last looked; look again only when that is not enough.
  if (!items_fit()) s.seen_head = s.head.load(std::memory_order_acquire);
  if (!bytes_fit()) s.seen_bytes_taken = s.bytes_taken.load(std::memory_order_acquire);
  return items_fit() && bytes_fit();
}

PushResult DatagramRingSender::push(std::span<const std::uint8_t> datagram,
                                    QueueClock::time_point queued_at) {
  // fits refuses a datagram longer than slot_bytes before the copy runs, so the copy stays within
  // its slot.
  return push_group(1, datagram.size(), queued_at, [&](std::size_t, std::span<std::uint8_t> slot) {
    std::memcpy(slot.data(), datagram.data(), datagram.size());
    return datagram.size();
  });
}

PushResult DatagramRingSender::push_all(const std::vector<Bytes>& group,
                                        QueueClock::time_point queued_at) {
  std::size_t total = 0;
  bool each_fits = true;
  for (const Bytes& datagram : group) {
    total += datagram.size();
    // The total alone would not show this: 1500 and 100 bytes pass as 1600 against two slots of
    // 1024, yet the first would overrun its slot.
    each_fits = each_fits && (!state_ || datagram.size() <= state_->bounds.slot_bytes);
  }
  // One datagram too long for its slot refuses the group, even when the others are short.
  if (!each_fits) total = std::numeric_limits<std::size_t>::max();
  return push_group(group.size(), total, queued_at,
                    [&](std::size_t index, std::span<std::uint8_t> slot) {
                      std::memcpy(slot.data(), group[index].data(), group[index].size());
                      return group[index].size();
                    });
}

void DatagramRingSender::reset() {
  if (!state_) return;
  // The flag is set before the notifier runs, so a consumer woken by it already sees the producer
  // gone.
  state_->producer_gone.store(true, std::memory_order_seq_cst);
  state_->notify_edge();
  state_.reset();
}

// Every stale datagram at the head goes, however many, then one fresh one is taken.
TakeResult DatagramRingReceiver::take_fresh(QueueClock::time_point now,
                                            QueueClock::duration max_age) {
  TakeResult result{TakeStatus::Empty, {}};
  for (;;) {
    const BatchResult batch = drain(1, now, max_age, [&](std::span<const std::uint8_t> datagram) {
      result.item.assign(datagram.begin(), datagram.end());
      return true;
    });
    result.status = batch.status;
    result.stale += batch.stale;
    // Each drain removes at most one datagram, so two stale ones before a fresh one take three
    // rounds and give Item with stale 2. A round without a stale one settles the status.
    if (batch.stale == 0 || batch.taken > 0) return result;
  }
}

TakeResult DatagramRingReceiver::try_take() {
  return take_fresh(QueueClock::now(), QueueClock::duration::max());
}

BatchResult DatagramRingReceiver::take_batch(std::size_t max, std::vector<Bytes>& out) {
  // No first datagram is too old here, but the rest of a group whose first an earlier drain
  // discarded is still dropped.
  return drain(max, QueueClock::now(), QueueClock::duration::max(),
               [&](std::span<const std::uint8_t> datagram) {
                 out.emplace_back(datagram.begin(), datagram.end());
                 return true;
               });
}

std::size_t DatagramRingReceiver::size() const {
  if (!state_) return 0;
  // Stale datagrams count too, since age is judged only in drain.
  return state_->tail.load(std::memory_order_seq_cst) -
         state_->head.load(std::memory_order_relaxed);
}

std::uint64_t DatagramRingReceiver::dropped() const {
  return state_ ? state_->dropped.load(std::memory_order_relaxed) : 0;
}

bool DatagramRingReceiver::senders_gone() const {
  return !state_ || state_->producer_gone.load(std::memory_order_seq_cst);
}

ChannelReceiver::Look DatagramRingReceiver::look() const {
  if (!state_) return {0, true};
  // Gone first: a producer that went had published all it pushed, so the count is complete.
  const bool gone = state_->producer_gone.load(std::memory_order_seq_cst);
  return {size(), gone};
}

void DatagramRingReceiver::set_notifier(std::function<void()> notify) {
  if (!state_) return;
  // The notifier runs under this same mutex, so it must not call set_notifier itself.
  std::lock_guard lock(state_->notifier_mutex);
  state_->notify = std::move(notify);
}

void DatagramRingReceiver::reset() {
  if (!state_) return;
  // Later pushes now fail at their first check. One already past it may still write its slots,
  // which the sender's share of the state keeps alive.
  state_->consumer_gone.store(true, std::memory_order_release);
  set_notifier({});
  state_.reset();
}

DatagramRing make_datagram_ring(DatagramRingBounds bounds) {
  auto state = std::make_shared<detail::DatagramRingState>(bounds);
  return DatagramRing{DatagramRingSender(state), DatagramRingReceiver(state)};
}

}  // namespace torvane
