/*
 * Maps each MAC to one owning session and keeps per-session counts beside it, so that the learning
 * limit is checked without walking the table. learn() yields to an existing owner, while bind()
 * replaces it. Both maps must change together: a session has an entry in held_ only while it owns
 * at least one MAC.
 */
#include "relay/mac_table.hpp"

namespace torvane::relay {

MacTable::MacTable(std::size_t max_learned_per_session)
    : max_learned_per_session_(max_learned_per_session) {}

LearnResult MacTable::learn(const MacAddress& mac, SessionId session) {
  const auto found = owners_.find(mac);
  if (found != owners_.end()) {
    return found->second.session == session ? LearnResult::Held : LearnResult::HeldElsewhere;
  }
  Holdings& holdings = held_[session];
  if (holdings.learned >= max_learned_per_session_) {
    // The lookup above may have just created this entry; with a limit of 0, a session owning
    // nothing would otherwise leave an empty one behind.
    if (holdings.total == 0) held_.erase(session);
    return LearnResult::OverLimit;
  }
  owners_.emplace(mac, Owner{session, false});
  ++holdings.total;
  ++holdings.learned;
  return LearnResult::Learned;
}

void MacTable::bind(const MacAddress& mac, SessionId session) {
  const auto found = owners_.find(mac);
  if (found != owners_.end()) {
    if (found->second.session == session && found->second.registered) return;
    // Uncounts the old owner before it is overwritten. When a session registers a MAC it had
    // learned, total 2 and learned 1 become 2 and 0, which frees a learning slot.
    drop_holding(found->second);
    found->second = Owner{session, true};
  } else {
    owners_.emplace(mac, Owner{session, true});
  }
  ++held_[session].total;
}

void MacTable::drop_holding(const Owner& owner) {
  const auto holdings = held_.find(owner.session);
  if (holdings == held_.end()) return;
  if (!owner.registered) --holdings->second.learned;
  if (--holdings->second.total == 0) held_.erase(holdings);
}

std::optional<SessionId> MacTable::lookup(const MacAddress& mac) const {
  const auto found = owners_.find(mac);
  if (found == owners_.end()) return std::nullopt;
  return found->second.session;
}

void MacTable::forget(const MacAddress& mac, SessionId session) {
  const auto found = owners_.find(mac);
  if (found == owners_.end() || found->second.session != session) return;
  // Must come before the erase, since it reads the owner through the entry.
  drop_holding(found->second);
  owners_.erase(found);
}

void MacTable::forget_session(SessionId session) {
  // No counts means no MACs, so the walk over the whole table is skipped.
  if (held_.erase(session) == 0) return;
  std::erase_if(owners_, [session](const auto& entry) { return entry.second.session == session; });
}

std::size_t MacTable::learned_by(SessionId session) const {
  const auto found = held_.find(session);
  return found == held_.end() ? 0 : found->second.learned;
}

}  // namespace torvane::relay
