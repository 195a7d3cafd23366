/*
 * Decides which senders pause for a receiver whose send queue is nearly full, and when they
 * resume. after_unicast() starts holds; on_room(), forget() and expire() end them and return the
 * released sessions. The class only keeps the records: the caller must act on each decision and
 * returned list.
 */
#include "relay/forward_holds.hpp"

namespace torvane::relay {

ForwardHolds::Decision ForwardHolds::after_unicast(SessionId sender, SessionId receiver,
                                                   std::size_t receiver_room,
                                                   std::size_t sender_room, Clock::time_point now) {
  Decision decision;
  if (sender == receiver || receiver_room >= config_.reserve) return decision;
  if (held_.erase(receiver) > 0) decision.release_receiver = true;
  // A sender already held keeps its first receiver and start time, so further frames cannot extend
  // the hold. With a reserve of 64, a sender with room for 63 is not held.
  if (sender_room < config_.reserve || held_.contains(sender) || stalled_.contains(receiver)) {
    return decision;
  }
  held_.emplace(sender, Hold{receiver, now});
  ++holds_;
  decision.hold_sender = true;
  return decision;
}

std::vector<SessionId> ForwardHolds::release_where(auto&& predicate) {
  std::vector<SessionId> released;
  for (auto it = held_.begin(); it != held_.end();) {
    if (predicate(it->first, it->second)) {
      released.push_back(it->first);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  return released;
}

std::vector<SessionId> ForwardHolds::on_room(SessionId receiver) {
  stalled_.erase(receiver);
  if (held_.empty()) return {};
  return release_where([&](SessionId, const Hold& hold) { return hold.receiver == receiver; });
}

std::vector<SessionId> ForwardHolds::forget(SessionId session) {
  held_.erase(session);
  return on_room(session);
}

std::vector<SessionId> ForwardHolds::expire(Clock::time_point now) {
  if (held_.empty()) return {};
  return release_where([&](SessionId, const Hold& hold) {
    if (now - hold.since < config_.max_hold) return false;
    // Marked before the hold is erased, so this receiver's next nearly full report starts no new
    // hold until on_room() or forget() clears it.
    stalled_.insert(hold.receiver);
    return true;
  });
}

}  // namespace torvane::relay
