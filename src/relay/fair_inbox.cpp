/*
 * Queues datagrams by session and hands them out round robin. push() charges a datagram against
 * two byte bounds and gives its session a turn if it has none; pop() serves the front session and
 * puts it at the back while it has more. hold() and release() take a session out of the turns and
 * put it back, leaving its queue alone. The byte and datagram totals change together with the
 * queues.
 */
#include "relay/fair_inbox.hpp"

#include <algorithm>

namespace torvane::relay {

bool FairInbox::push(SessionId session, std::span<const std::uint8_t> datagram) {
  const std::size_t cost = charge(datagram.size());
  if (bytes_ + cost > total_bound_) return false;
  const auto found = queues_.find(session);
  const std::size_t held = found == queues_.end() ? 0 : found->second.bytes;
  if (held + cost > bound_) return false;
  // The queue is created only after both bounds have passed, so a refused datagram leaves no empty
  // entry behind.
  Queue& queue = found == queues_.end() ? queues_[session] : found->second;
  // Only a queue going from empty to non-empty adds a turn; otherwise a session would appear twice
  // and be served twice a round.
  if (queue.datagrams.empty() && !held_.contains(session)) turns_.push_back(session);
  if (spares_.empty()) {
    queue.datagrams.emplace_back(datagram.begin(), datagram.end());
  } else {
    queue.datagrams.push_back(std::move(spares_.back()));
    spares_.pop_back();
    queue.datagrams.back().assign(datagram.begin(), datagram.end());
  }
  queue.bytes += cost;
  ++waiting_;
  bytes_ += cost;
  return true;
}

// With A holding a1, a2, a3 and B holding b1, and A first in turn, the order is a1, b1, a2, a3.
std::optional<FairInbox::Item> FairInbox::pop() {
  while (!turns_.empty()) {
    const SessionId session = turns_.front();
    turns_.pop_front();
    const auto found = queues_.find(session);
    if (found == queues_.end() || found->second.datagrams.empty()) continue;  // forgotten
    Queue& queue = found->second;
    Item item{session, std::move(queue.datagrams.front())};
    queue.datagrams.pop_front();
    // The size has not changed since push(), so this gives back exactly what was charged.
    const std::size_t cost = charge(item.datagram.size());
    queue.bytes -= cost;
    bytes_ -= cost;
    --waiting_;
    // Its next datagram waits for the others' turns.
    if (!queue.datagrams.empty()) turns_.push_back(session);
    return item;
  }
  return std::nullopt;
}

void FairInbox::recycle(std::vector<std::uint8_t>&& buffer) {
  if (spares_.size() >= kSpareBuffers || buffer.capacity() > kLargestSpare) return;
  buffer.clear();
  spares_.push_back(std::move(buffer));
}

void FairInbox::hold(SessionId session) {
  if (held_.insert(session).second) std::erase(turns_, session);
}

void FairInbox::release(SessionId session) {
  // Without this check, releasing a session that was not held could give it a second turn.
  if (held_.erase(session) == 0) return;
  if (const auto found = queues_.find(session);
      found != queues_.end() && !found->second.datagrams.empty()) {
    turns_.push_back(session);
  }
}

void FairInbox::forget(SessionId session) {
  held_.erase(session);
  const auto found = queues_.find(session);
  if (found == queues_.end()) return;
  // The totals are reduced first, because erasing the queue destroys the figures they need.
  waiting_ -= found->second.datagrams.size();
  bytes_ -= found->second.bytes;
  queues_.erase(found);
  std::erase(turns_, session);
}

std::size_t FairInbox::bytes_for(SessionId session) const {
  const auto found = queues_.find(session);
  return found == queues_.end() ? 0 : found->second.bytes;
}

std::size_t FairInbox::waiting_for(SessionId session) const {
  const auto found = queues_.find(session);
  return found == queues_.end() ? 0 : found->second.datagrams.size();
}

}  // namespace torvane::relay
