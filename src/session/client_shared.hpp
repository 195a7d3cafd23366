#pragma once

// The cells a client handle shares with its session task. Each side holds a reference; the
// flags and the counter are single atomics, the address sits behind its own lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "session/answer_window.hpp"

namespace torvane::session {

using Ipv4Address = std::array<std::uint8_t, 4>;
using MacAddress = std::array<std::uint8_t, 6>;

class AssignedAddress {
 public:
  void set(const Ipv4Address& address) {
    std::lock_guard lock(mutex_);
    address_ = address;
  }
  std::optional<Ipv4Address> get() const {
    std::lock_guard lock(mutex_);
    return address_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Ipv4Address> address_;
};

// How another thread wakes the session task's event loop, which sleeps until there is work.
// Empty while no task listens; set and cleared by the task.
class TaskWake {
 public:
  void set(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }
  void notify() const {
    std::lock_guard lock(mutex_);
    if (wake_) wake_();
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> wake_;
};

struct ClientShared {
  std::atomic<bool> connected{false};
  std::atomic<bool> registered{false};
  std::atomic<bool> shutdown_requested{false};
  std::atomic<std::uint32_t> connection_attempts{0};
  // Datagrams the session dropped because they had waited too long in the OutboundQueue.
  std::atomic<std::uint64_t> stale_outbound_drops{0};
  // Set while the receiver has been told that frames wait and has not finished handling the news
  // (a call of its notification is queued or running): what it sends in answer comes within
  // moments, so the task looks for it for a while instead of sleeping (answer_window.hpp).
  AwaitedAnswer awaited_answer;
  AssignedAddress assigned_address;
  TaskWake wake_task;

  // Raises the flag and wakes the task, which would otherwise see it only at its next event.
  void request_shutdown() {
    shutdown_requested = true;
    wake_task.notify();
  }
};

}  // namespace torvane::session
