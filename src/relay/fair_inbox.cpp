#include "relay/fair_inbox.hpp"

#include <algorithm>

namespace torvane::relay {

bool FairInbox::push(SessionId session, std::span<const std::uint8_t> datagram) {
  if (waiting_ >= total_bound_) return false;
  auto& queue = queues_[session];
  if (queue.size() >= bound_) {
    if (queue.empty()) queues_.erase(session);  // a bound of zero keeps nothing
    return false;
  }
  if (queue.empty()) turns_.push_back(session);
  queue.emplace_back(datagram.begin(), datagram.end());
  ++waiting_;
  return true;
}

std::optional<FairInbox::Item> FairInbox::pop() {
  while (!turns_.empty()) {
    const SessionId session = turns_.front();
    turns_.pop_front();
    const auto found = queues_.find(session);
    if (found == queues_.end() || found->second.empty()) continue;  // forgotten meanwhile
    Item item{session, std::move(found->second.front())};
    found->second.pop_front();
    --waiting_;
    if (found->second.empty()) {
      queues_.erase(found);
    } else {
      turns_.push_back(session);  // its next datagram waits for the others' turns
    }
    return item;
  }
  return std::nullopt;
}

void FairInbox::forget(SessionId session) {
  const auto found = queues_.find(session);
  if (found == queues_.end()) return;
  waiting_ -= found->second.size();
  queues_.erase(found);
  std::erase(turns_, session);
}

std::size_t FairInbox::waiting_for(SessionId session) const {
  const auto found = queues_.find(session);
  return found == queues_.end() ? 0 : found->second.size();
}

}  // namespace torvane::relay
