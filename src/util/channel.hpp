#pragma once

// A first-in-first-out queue between threads with one receiving end and any number of sending
// ends. Pushes and takes never block. When every sender is gone the receiver drains what is left
// and then reports Disconnected; when the receiver is gone every push fails.
//
// An optional bound (element count and total bytes) turns a push beyond it into a drop that is
// counted, the way a full receive ring drops a packet.
//
// The receiver may install a notifier, called when a push makes the empty queue non-empty and when
// the last sender goes: one call per edge, not per element, so a receiver that sleeps until there
// is work is woken exactly when it has some. It is called with the queue's lock held and must only
// hand the news on (post it to the receiver's event loop), never touch the queue.
//
// Every element carries the time it was queued, so that a receiver for which late is worse than
// never (a datagram a guest's TCP would rather see lost than seconds old) can discard what has
// waited too long. A group pushed together is kept or discarded together.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace torvane {

using Bytes = std::vector<std::uint8_t>;
using QueueClock = std::chrono::steady_clock;

struct ChannelBounds {
  std::size_t max_items = std::numeric_limits<std::size_t>::max();
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

enum class PushResult { Accepted, Full, Disconnected };

enum class TakeStatus { Item, Empty, Disconnected };

struct TakeResult {
  TakeStatus status;
  Bytes item;             // set when status == Item
  std::size_t stale = 0;  // elements discarded for their age before this result, by take_fresh
};

namespace detail {
struct QueuedItem {
  Bytes bytes;
  QueueClock::time_point queued_at;
  bool continues_group;  // not the first element of a push_all group
};

struct ChannelState {
  explicit ChannelState(ChannelBounds b) : bounds(b) {}
  std::mutex mutex;
  std::deque<QueuedItem> items;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;
  std::size_t senders = 1;
  bool receiver_alive = true;
  // Whether the element taken last was handed out rather than discarded: the rest of its group
  // follows it either way.
  bool last_taken_handed_out = true;
  std::function<void()> notify_ready;
  const ChannelBounds bounds;

  // Called with the lock held, after a push.
  void pushed(bool was_empty) {
    if (was_empty && notify_ready) notify_ready();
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
    const std::size_t size = item.size();
    if (state_->items.size() >= state_->bounds.max_items ||
        size > state_->bounds.max_bytes - state_->bytes) {
      ++state_->dropped;
      return PushResult::Full;
    }
    const bool was_empty = state_->items.empty();
    state_->bytes += size;
    state_->items.push_back({std::move(item), queued_at, false});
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
    std::size_t size = 0;
    for (const Bytes& item : group) size += item.size();
    if (group.size() > state_->bounds.max_items - state_->items.size() ||
        size > state_->bounds.max_bytes - state_->bytes) {
      state_->dropped += group.size();
      return PushResult::Full;
    }
    const bool was_empty = state_->items.empty();
    state_->bytes += size;
    bool first = true;
    for (Bytes& item : group) {
      state_->items.push_back({std::move(item), queued_at, !first});
      first = false;
    }
    state_->pushed(was_empty && !group.empty());
    return PushResult::Accepted;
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
    if (state_->items.empty()) return nothing_left();
    return hand_out_front();
  }

  // Like try_take, after discarding the elements at the head that have waited longer than
  // max_age by `now`; how many is in the result. A group is judged by its first element: once
  // that went out, the rest follow whatever their age, and once it was discarded, so are they,
  // so the far end never gets the tail of something whose head is gone.
  TakeResult take_fresh(QueueClock::time_point now, QueueClock::duration max_age) {
    if (!state_) return {TakeStatus::Disconnected, {}};
    std::lock_guard lock(state_->mutex);
    std::size_t stale = 0;
    while (!state_->items.empty()) {
      const detail::QueuedItem& front = state_->items.front();
      const bool keep =
          front.continues_group ? state_->last_taken_handed_out : now - front.queued_at <= max_age;
      if (keep) break;
      state_->bytes -= front.bytes.size();
      state_->items.pop_front();
      state_->last_taken_handed_out = false;
      ++stale;
    }
    TakeResult r = state_->items.empty() ? nothing_left() : hand_out_front();
    r.stale = stale;
    return r;
  }

  // Elements refused because the bound was reached.
  std::uint64_t dropped() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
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
    return {state_->items.size(), state_->senders == 0};
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // Releases the receiving end: queued elements are discarded and later pushes fail.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->notify_ready = nullptr;
      state_->items.clear();
      state_->bytes = 0;
    }
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  // Both called with the lock held.
  TakeResult nothing_left() const {
    return {state_->senders == 0 ? TakeStatus::Disconnected : TakeStatus::Empty, {}};
  }
  TakeResult hand_out_front() {
    TakeResult r{TakeStatus::Item, std::move(state_->items.front().bytes)};
    state_->items.pop_front();
    state_->bytes -= r.item.size();
    state_->last_taken_handed_out = true;
    return r;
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
