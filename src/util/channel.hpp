#pragma once

// A first-in-first-out queue between threads with one receiving end and any number of sending
// ends. Pushes and takes never block. When every sender is gone the receiver drains what is left
// and then reports Disconnected; when the receiver is gone every push fails.
//
// The elements wait in a ByteQueue (byte_queue.hpp): its bound in elements and bytes turns a push
// beyond it into a drop that is counted, and its groups and age rules apply as they are there.
//
// The receiver may install a notifier, called when a push makes the empty queue non-empty and when
// the last sender goes: one call per edge, not per element, so a receiver that sleeps until there
// is work is woken exactly when it has some. It is called with the queue's lock held and must only
// hand the news on (post it to the receiver's event loop), never touch the queue.
//
// The receiver takes in batches where it can (take_batch, take_fresh_batch): one lock for many
// elements, so that a sender pushing at full speed and the receiver draining do not meet on the
// lock once per element.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "util/byte_queue.hpp"

namespace torvane {

using ChannelBounds = ByteQueueLimits;

enum class PushResult { Accepted, Full, Disconnected };

enum class TakeStatus { Item, Empty, Disconnected };

struct TakeResult {
  TakeStatus status;
  Bytes item;             // set when status == Item
  std::size_t stale = 0;  // elements discarded for their age before this result, by take_fresh
};

// What a batch take found: Item when it took at least one element.
struct BatchResult {
  TakeStatus status;
  std::size_t taken = 0;
  std::size_t stale = 0;
};

namespace detail {
struct ChannelState {
  explicit ChannelState(ChannelBounds b) : queue(b) {}
  std::mutex mutex;
  ByteQueue queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::function<void()> notify_ready;
  // A sender that found the queue filling waits for it to drain (see await_room).
  bool room_awaited = false;
  std::function<void()> notify_room;
  std::uint64_t elements_taken = 0;

  // Called with the lock held, after a push.
  void pushed(bool was_empty) {
    if (was_empty && !queue.empty() && notify_ready) notify_ready();
  }
  // Called with the lock held, after a take.
  void taken(std::size_t count) {
    elements_taken += count;
    if (!room_awaited || queue.fuller_than(8)) return;
    room_awaited = false;
    if (notify_room) notify_room();
  }
};
}  // namespace detail

class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState> s) : state_(std::move(s)) {}
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  // Moves the bytes into the queue; on failure they are discarded.
  PushResult push(Bytes item, QueueClock::time_point queued_at = QueueClock::now()) {
    if (!state_) return PushResult::Disconnected;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return PushResult::Disconnected;
    const bool was_empty = state_->queue.empty();
    if (!state_->queue.push(std::move(item), queued_at)) return PushResult::Full;
    state_->pushed(was_empty);
    return PushResult::Accepted;
  }

  // All the items or none: a group that does not fit within the bound whole is dropped whole
  // (each item counted), so the receiver never sees part of it. The group shares one queue time.
  PushResult push_all(std::vector<Bytes> group,
                      QueueClock::time_point queued_at = QueueClock::now()) {
    if (!state_) return PushResult::Disconnected;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return PushResult::Disconnected;
    const bool was_empty = state_->queue.empty();
    if (!state_->queue.push_group(group, queued_at)) return PushResult::Full;
    state_->pushed(was_empty);
    return PushResult::Accepted;
  }

  // Back-pressure from a receiver that takes more slowly than the senders push. True when the
  // queue is over half of either bound: the caller should then stop pushing until the receiver
  // has drained it to an eighth, which calls the room notifier once (with the lock held, from
  // the receiver's thread: it must only hand the news on). Pushes still work meanwhile.
  bool await_room_if_filling() {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.fuller_than(2)) return false;
    state_->room_awaited = true;
    return true;
  }
  // Elements the queue takes before its element bound is reached.
  std::size_t free_items() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    const std::size_t bound = state_->queue.limits().max_items;
    return bound - std::min(bound, state_->queue.size());
  }
  // Elements the receiver has taken so far: a sender that waits for room tells by it a receiver
  // that takes slowly from one that takes nothing.
  std::uint64_t elements_taken() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->elements_taken;
  }
  // Still waiting for the room asked for by await_room_if_filling().
  bool room_awaited() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->room_awaited;
  }
  void set_room_notifier(std::function<void()> notify) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->notify_room = std::move(notify);
  }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0 && state_->notify_ready) state_->notify_ready();
    }
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState> s) : state_(std::move(s)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { reset(); }

  TakeResult try_take() {
    if (!state_) return {TakeStatus::Disconnected, {}};
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return nothing_left();
    TakeResult result{TakeStatus::Item, state_->queue.pop()};
    state_->taken(1);
    return result;
  }

  // Like try_take, after discarding the elements at the head that have waited longer than
  // max_age by `now`; how many is in the result. Groups follow the ByteQueue's rule: the far end
  // never gets the tail of something whose head is gone.
  TakeResult take_fresh(QueueClock::time_point now, QueueClock::duration max_age) {
    if (!state_) return {TakeStatus::Disconnected, {}};
    std::lock_guard lock(state_->mutex);
    const std::size_t stale = state_->queue.drop_stale(now, max_age);
    TakeResult r =
        state_->queue.empty() ? nothing_left() : TakeResult{TakeStatus::Item, state_->queue.pop()};
    r.stale = stale;
    state_->taken(r.status == TakeStatus::Item ? 1 : 0);
    return r;
  }

  // Up to `max` elements appended to `out`, under one lock. Empty or Disconnected only when it
  // took nothing.
  BatchResult take_batch(std::size_t max, std::vector<Bytes>& out) {
    return take_fresh_batch(max, QueueClock::now(), QueueClock::duration::max(), out);
  }

  // take_batch after take_fresh's rule: the stale elements met are discarded and counted, and
  // count against `max`.
  BatchResult take_fresh_batch(std::size_t max, QueueClock::time_point now,
                               QueueClock::duration max_age, std::vector<Bytes>& out) {
    if (!state_) return {TakeStatus::Disconnected};
    std::lock_guard lock(state_->mutex);
    const std::size_t before = out.size();
    const std::size_t stale = state_->queue.take(max, now, max_age, out);
    const std::size_t taken = out.size() - before;
    state_->taken(taken);
    if (taken > 0) return {TakeStatus::Item, taken, stale};
    return {nothing_left().status, 0, stale};
  }

  // Returns elements a batch took and the next stage refused to the head of the queue, in their
  // order, ahead of everything queued since; they count as queued at `queued_at` (see
  // ByteQueue::push_front).
  void put_back(std::span<Bytes> elements, QueueClock::time_point queued_at) {
    if (!state_ || elements.empty()) return;
    std::lock_guard lock(state_->mutex);
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
      state_->queue.push_front(std::move(*it), queued_at);
    }
  }

  // Elements refused because the bound was reached.
  std::uint64_t dropped() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.dropped();
  }

  // Every sending end has been released (elements may still be queued).
  bool senders_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

  // Installs (or, when empty, removes) the notifier; see the top of this file. Removing it under
  // the lock means no call is under way or will come once this returns.
  void set_notifier(std::function<void()> notify) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->notify_ready = std::move(notify);
  }

  // Elements queued and whether every sender is gone, read together.
  struct Look {
    std::size_t items;
    bool senders_gone;
  };
  Look look() const {
    if (!state_) return {0, true};
    std::lock_guard lock(state_->mutex);
    return {state_->queue.size(), state_->senders == 0};
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Releases the receiving end: queued elements are discarded and later pushes fail.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->notify_ready = nullptr;
      state_->queue.clear();
    }
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  // Called with the lock held.
  TakeResult nothing_left() const {
    return {state_->senders == 0 ? TakeStatus::Disconnected : TakeStatus::Empty, {}};
  }

  std::shared_ptr<detail::ChannelState> state_;
};

struct Channel {
  ChannelSender sender;
  ChannelReceiver receiver;
};

inline Channel make_channel(ChannelBounds bounds = {}) {
  auto state = std::make_shared<detail::ChannelState>(bounds);
  return Channel{ChannelSender(state), ChannelReceiver(state)};
}

}  // namespace torvane
