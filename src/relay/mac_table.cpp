#include "relay/mac_table.hpp"

namespace torvane::relay {

MacTable::MacTable(std::size_t max_learned_per_session)
    : max_learned_per_session_(max_learned_per_session) {}

bool MacTable::learn(const MacAddress& mac, SessionId session) {
  const auto found = owners_.find(mac);
  if (found != owners_.end() && found->second == session) return true;
  if (held_[session] >= max_learned_per_session_) return false;
  move(mac, session);
  return true;
}

void MacTable::bind(const MacAddress& mac, SessionId session) { move(mac, session); }

void MacTable::move(const MacAddress& mac, SessionId session) {
  auto [entry, inserted] = owners_.try_emplace(mac, session);
  if (!inserted) {
    if (entry->second == session) return;
    if (--held_[entry->second] == 0) held_.erase(entry->second);
    entry->second = session;
  }
  ++held_[session];
}

std::optional<SessionId> MacTable::lookup(const MacAddress& mac) const {
  const auto found = owners_.find(mac);
  if (found == owners_.end()) return std::nullopt;
  return found->second;
}

void MacTable::forget(const MacAddress& mac, SessionId session) {
  const auto found = owners_.find(mac);
  if (found == owners_.end() || found->second != session) return;
  owners_.erase(found);
  if (--held_[session] == 0) held_.erase(session);
}

void MacTable::forget_session(SessionId session) {
  if (held_.erase(session) == 0) return;
  std::erase_if(owners_, [session](const auto& entry) { return entry.second == session; });
}

}  // namespace torvane::relay
