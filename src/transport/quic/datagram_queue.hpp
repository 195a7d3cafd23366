#pragma once

// Datagrams waiting for room in the congestion window. Bounded in count and bytes: what does not
// fit is refused, and the caller drops it as UDP would.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace torvane::transport::quic {

class DatagramQueue {
 public:
  DatagramQueue(std::size_t max_count, std::size_t max_bytes)
      : max_count_(max_count), max_bytes_(max_bytes) {}

  // False when the datagram would exceed either bound; nothing is queued then.
  bool push(std::span<const std::uint8_t> payload);

  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }
  std::size_t bytes() const { return bytes_; }
  const std::vector<std::uint8_t>& front() const { return queue_.front(); }
  void pop();
  void clear();

 private:
  std::size_t max_count_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::deque<std::vector<std::uint8_t>> queue_;
};

}  // namespace torvane::transport::quic
