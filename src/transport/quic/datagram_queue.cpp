#include "transport/quic/datagram_queue.hpp"

namespace torvane::transport::quic {

bool DatagramQueue::push(std::span<const std::uint8_t> payload) {
  if (queue_.size() >= max_count_ || bytes_ + payload.size() > max_bytes_) return false;
  queue_.emplace_back(payload.begin(), payload.end());
  bytes_ += payload.size();
  return true;
}

void DatagramQueue::pop() {
  bytes_ -= queue_.front().size();
  queue_.pop_front();
}

void DatagramQueue::clear() {
  queue_.clear();
  bytes_ = 0;
}

}  // namespace torvane::transport::quic
