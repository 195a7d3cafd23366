/*
 * Holds copies of payloads in arrival order and keeps a running byte total, so that both bounds
 * are checked without walking the queue.
 */
#include "transport/quic/datagram_queue.hpp"

namespace torvane::transport::quic {

bool DatagramQueue::push(std::span<const std::uint8_t> payload, Timestamp now) {
  if (queue_.size() >= max_count_ || bytes_ + payload.size() > max_bytes_) return false;
  queue_.push_back(Entry{{payload.begin(), payload.end()}, now});
  bytes_ += payload.size();
  return true;
}

void DatagramQueue::pop() {
  // Needs a non-empty queue; the size is read before pop_front destroys the entry.
  bytes_ -= queue_.front().bytes.size();
  queue_.pop_front();
}

void DatagramQueue::clear() {
  queue_.clear();
  bytes_ = 0;
}

std::size_t DatagramQueue::drop_older_than(Timestamp max_age, Timestamp now) {
  // Queued in time order, so the stale ones are all at the head.
  std::size_t dropped = 0;
  // Tested before the subtraction, whose unsigned result would wrap if the entry were stamped
  // later than `now`.
  while (!queue_.empty() && now >= queue_.front().queued_at &&
         now - queue_.front().queued_at >= max_age) {
    pop();
    ++dropped;
  }
  return dropped;
}

}  // namespace torvane::transport::quic
