#pragma once

// The cells a client handle shares with its session task. Each side holds a reference; the
// flags and the counter are single atomics, the address sits behind its own lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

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

struct ClientShared {
  std::atomic<bool> connected{false};
  std::atomic<bool> registered{false};
  std::atomic<bool> shutdown_requested{false};
  std::atomic<std::uint32_t> connection_attempts{0};
  // Datagrams the session dropped because they had waited too long in the OutboundQueue.
  std::atomic<std::uint64_t> stale_outbound_drops{0};
  AssignedAddress assigned_address;
};

}  // namespace torvane::session
