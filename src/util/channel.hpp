#pragma once

// A first-in-first-out queue between threads with one receiving end and any number of sending
// ends. Pushes and takes never block. When every sender is gone the receiver drains what is left
// and then reports Disconnected; when the receiver is gone every push fails.
//
// An optional bound (element count and total bytes) turns a push beyond it into a drop that is
// counted, the way a full receive ring drops a packet.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace torvane {

using Bytes = std::vector<std::uint8_t>;

struct ChannelBounds {
  std::size_t max_items = std::numeric_limits<std::size_t>::max();
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

enum class PushResult { Accepted, Full, Disconnected };

enum class TakeStatus { Item, Empty, Disconnected };

struct TakeResult {
  TakeStatus status;
  Bytes item;  // set when status == Item
};

namespace detail {
struct ChannelState {
  explicit ChannelState(ChannelBounds b) : bounds(b) {}
  std::mutex mutex;
  std::deque<Bytes> items;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;
  std::size_t senders = 1;
  bool receiver_alive = true;
  const ChannelBounds bounds;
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
  PushResult push(Bytes item) {
    if (!state_) return PushResult::Disconnected;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return PushResult::Disconnected;
    const std::size_t size = item.size();
    if (state_->items.size() >= state_->bounds.max_items ||
        size > state_->bounds.max_bytes - state_->bytes) {
      ++state_->dropped;
      return PushResult::Full;
    }
    state_->bytes += size;
    state_->items.push_back(std::move(item));
    return PushResult::Accepted;
  }

  // All the items or none: a group that does not fit within the bound whole is dropped whole
  // (each item counted), so the receiver never sees part of it.
  PushResult push_all(std::vector<Bytes> group) {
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
    state_->bytes += size;
    for (Bytes& item : group) state_->items.push_back(std::move(item));
    return PushResult::Accepted;
  }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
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
    if (state_->items.empty()) {
      return {state_->senders == 0 ? TakeStatus::Disconnected : TakeStatus::Empty, {}};
    }
    TakeResult r{TakeStatus::Item, std::move(state_->items.front())};
    state_->items.pop_front();
    state_->bytes -= r.item.size();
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
      state_->items.clear();
      state_->bytes = 0;
    }
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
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
