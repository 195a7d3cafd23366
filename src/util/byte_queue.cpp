/*
 * Keeps elements oldest first in a ring of slots counted from head_. The pushes check both bounds
 * and enter through append, except push_front, which goes in whatever the bounds. Removal one at a
 * time ends in advance_head, which notes whether the element was handed out or discarded, so that
 * drop_stale can treat the rest of its group alike. bytes_ must change by an element's size() on
 * entry and again on leaving.
 */
#include "util/byte_queue.hpp"

#include <time.h>

#include <algorithm>
#include <type_traits>
#include <utility>

namespace torvane {

static_assert(std::is_same_v<QueueClock, std::chrono::steady_clock>,
              "the coarse clock counts from the steady clock's base");

QueueClock::time_point coarse_queue_now() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return QueueClock::now();
  return QueueClock::time_point(std::chrono::duration_cast<QueueClock::duration>(
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

// push_front can take the queue past a bound, so the minimum keeps the subtraction from wrapping:
// 5 elements against a bound of 4 leave 0, not a huge number.
bool ByteQueue::fits(std::size_t items, std::size_t bytes) const {
  return items <= limits_.max_items - std::min(count_, limits_.max_items) &&
         bytes <= limits_.max_bytes - std::min(bytes_, limits_.max_bytes);
}

std::size_t ByteQueue::room(std::size_t largest) const {
  const std::size_t by_count = limits_.max_items - std::min(count_, limits_.max_items);
  // A size of 0 is divided as 1. With 5000 bytes free and elements of 1500, three fit, even where
  // the count would allow seven.
  const std::size_t by_bytes =
      (limits_.max_bytes - std::min(bytes_, limits_.max_bytes)) / std::max<std::size_t>(largest, 1);
  return std::min(by_count, by_bytes);
}

void ByteQueue::grow_if_full() {
  if (count_ < slots_.size()) return;
  // Unwrap into a ring twice the size; the buffers move, their bytes stay where they are.
  std::vector<Entry> grown(std::max<std::size_t>(slots_.size() * 2, 16));
  // slot(i) still goes by the old head_ and ring size, so both may be replaced only after this
  // loop.
  for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(slot(i));
  slots_ = std::move(grown);
  head_ = 0;
}

void ByteQueue::push_front(Bytes item, QueueClock::time_point queued_at) {
  grow_if_full();
  head_ = (head_ + slots_.size() - 1) & (slots_.size() - 1);
  Entry& entry = slots_[head_];
  bytes_ += item.size();
  entry.bytes = std::move(item);
  entry.offset = 0;
  entry.queued_at = queued_at;
  entry.continues_group = false;
  ++count_;
  if (count_ > limits_.low_mark) above_low_mark_ = true;
}

void ByteQueue::append(Bytes item, std::size_t offset, QueueClock::time_point now,
                       bool continues_group) {
  grow_if_full();
  Entry& entry = slot(count_);
  bytes_ += item.size() - offset;
  entry.bytes = std::move(item);
  entry.offset = offset;
  entry.queued_at = now;
  entry.continues_group = continues_group;
  ++count_;
  if (count_ > limits_.low_mark) above_low_mark_ = true;
}

bool ByteQueue::push(Bytes item, QueueClock::time_point now, std::size_t offset) {
  offset = std::min(offset, item.size());
  if (!fits(1, item.size() - offset)) {
    ++dropped_;
    return false;
  }
  append(std::move(item), offset, now, false);
  return true;
}

bool ByteQueue::push_copy(std::span<const std::uint8_t> item, QueueClock::time_point now) {
  if (!fits(1, item.size())) {
    ++dropped_;
    return false;
  }
  append(Bytes(item.begin(), item.end()), 0, now, false);
  return true;
}

bool ByteQueue::push_shared(std::span<const std::uint8_t> head, std::shared_ptr<const void> owner,
                            std::span<const std::uint8_t> body, QueueClock::time_point now) {
  // Without an owner shared() would be false and size() would ignore head and body, so bytes_
  // would not balance when the element leaves.
  if (head.size() > kMaxOwnHead || !owner || !fits(1, head.size() + body.size())) {
    ++dropped_;
    return false;
  }
  append(Bytes{}, 0, now, false);
  Entry& entry = slot(count_ - 1);
  std::copy(head.begin(), head.end(), entry.head.begin());
  entry.head_size = head.size();
  entry.owner = std::move(owner);
  entry.body = body;
  bytes_ += head.size() + body.size();
  return true;
}

bool ByteQueue::push_group(std::vector<Bytes>& group, QueueClock::time_point now) {
  std::size_t size = 0;
  for (const Bytes& item : group) size += item.size();
  if (!fits(group.size(), size)) {
    dropped_ += group.size();
    return false;
  }
  bool first = true;
  for (Bytes& item : group) {
    append(std::move(item), 0, now, !first);
    first = false;
  }
  return true;
}

// append leaves owner, body and head_size as they are, so a slot must be blanked here before
// reuse. Callers subtract the size from bytes_ first, while it can still be read.
void ByteQueue::advance_head(bool handed_out) {
  Entry& entry = slots_[head_];
  entry.bytes = Bytes{};
  entry.owner.reset();
  entry.body = {};
  entry.head_size = 0;
  head_ = (head_ + 1) & (slots_.size() - 1);
  --count_;
  last_removed_handed_out_ = handed_out;
}

Bytes ByteQueue::pop() {
  Entry& entry = slots_[head_];
  bytes_ -= entry.size();
  Bytes out;
  if (entry.shared()) {
    for (const auto part : entry.parts()) out.insert(out.end(), part.begin(), part.end());
  } else {
    out = std::move(entry.bytes);
  }
  advance_head(true);
  return out;
}

void ByteQueue::drop_front() {
  bytes_ -= front().size();
  advance_head(true);
}

std::size_t ByteQueue::drop_stale(QueueClock::time_point now, QueueClock::duration max_age) {
  std::size_t stale = 0;
  while (count_ > 0) {
    const Entry& entry = front();
    // With a max_age of 100 ms and a group queued at 0: if its first element is met here at 150,
    // the whole group goes; if the first was popped at 50, the others stay at 150. An element
    // stamped later than now is fresh.
    const bool keep = entry.continues_group
                          ? last_removed_handed_out_
                          : now <= entry.queued_at || now - entry.queued_at <= max_age;
    if (keep) break;
    bytes_ -= entry.size();
    advance_head(false);
    ++stale;
  }
  return stale;
}

std::size_t ByteQueue::take(std::size_t max, QueueClock::time_point now,
                            QueueClock::duration max_age, std::vector<Bytes>& out) {
  std::size_t stale = 0;
  std::size_t budget = max;
  while (budget > 0 && count_ > 0) {
    const std::size_t discarded = drop_stale(now, max_age);
    stale += discarded;
    // The stale run can be longer than the budget left; the minimum keeps the budget from
    // wrapping.
    budget -= std::min(budget, discarded);
    if (budget == 0 || count_ == 0) break;
    out.push_back(pop());
    --budget;
  }
  return stale;
}

bool ByteQueue::take_low_mark_crossing() {
  // With a low mark of 8 the ninth element sets the flag; the first call at 8 or fewer reports and
  // clears it.
  if (!above_low_mark_ || count_ > limits_.low_mark) return false;
  above_low_mark_ = false;
  return true;
}

// Gives up the slots too, so the next push allocates again. dropped_ and above_low_mark_ survive.
void ByteQueue::clear() {
  slots_.clear();
  head_ = 0;
  count_ = 0;
  bytes_ = 0;
  last_removed_handed_out_ = true;
}

}  // namespace torvane
