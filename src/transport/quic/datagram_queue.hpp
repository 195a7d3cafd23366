#pragma once

// Datagrams waiting for room in the congestion window. Bounded in count and bytes: what does not
// fit is refused, and the caller drops it as UDP would. Each remembers when it was queued, so
// that one which waited too long can be dropped instead of sent: a guest's TCP copes with a lost
// segment far better than with one that arrives seconds late.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace torvane::transport::quic {

class DatagramQueue {
 public:
  using Timestamp = std::uint64_t;  // nanoseconds, ngtcp2's clock

  struct Entry {
    std::vector<std::uint8_t> bytes;
    Timestamp queued_at;
  };

  DatagramQueue(std::size_t max_count, std::size_t max_bytes)
      : max_count_(max_count), max_bytes_(max_bytes) {}

  // False when the datagram would exceed either bound; nothing is queued then.
  bool push(std::span<const std::uint8_t> payload, Timestamp now);

  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }
  std::size_t bytes() const { return bytes_; }
  const Entry& front() const { return queue_.front(); }
  void pop();
  void clear();
  // Drops the datagrams at the head queued at or before `now - max_age`; returns how many.
  std::size_t drop_older_than(Timestamp max_age, Timestamp now);

 private:
  std::size_t max_count_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::deque<Entry> queue_;
};

}  // namespace torvane::transport::quic
