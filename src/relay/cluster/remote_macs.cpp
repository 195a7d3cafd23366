/*
 * Keeps one owning relay and a last-seen time per remote MAC. Announcements change the table,
 * lookups ignore entries that are too old, and expire() is what frees their room.
 */
#include "relay/cluster/remote_macs.hpp"

#include <iterator>

namespace torvane::relay::cluster {

std::size_t RemoteMacs::apply(const Announcement& announcement, Clock::time_point now) {
  std::size_t refused = 0;
  switch (announcement.kind) {
    case AnnouncementKind::Here:
      for (const MacAddress& mac : announcement.macs) {
        const auto found = entries_.find(mac);
        // A known MAC is refreshed or moved even when the table is full, as it needs no new room.
        if (found != entries_.end()) {
          found->second = {announcement.relay_id, now};
        } else if (entries_.size() < max_entries_) {
          entries_.emplace(mac, Entry{announcement.relay_id, now});
        } else {
          ++refused;
        }
      }
      break;
    case AnnouncementKind::Gone:
      for (const MacAddress& mac : announcement.macs) {
        const auto found = entries_.find(mac);
        // A late Gone must not undo a move: after Here from A, then Here from B, a Gone from A
        // leaves B's entry alone.
        if (found != entries_.end() && found->second.relay == announcement.relay_id)
          entries_.erase(found);
      }
      break;
    case AnnouncementKind::Bye:
      std::erase_if(entries_,
                    [&](const auto& entry) { return entry.second.relay == announcement.relay_id; });
      break;
  }
  return refused;
}

std::optional<std::string> RemoteMacs::owner(const MacAddress& mac, Clock::time_point now) const {
  const auto found = entries_.find(mac);
  // At exactly ttl_ the entry is already too old, the same bound as in expire().
  if (found == entries_.end() || now - found->second.seen >= ttl_) return std::nullopt;
  return found->second.relay;
}

std::size_t RemoteMacs::expire(Clock::time_point now) {
  return std::erase_if(entries_,
                       [&](const auto& entry) { return now - entry.second.seen >= ttl_; });
}

}  // namespace torvane::relay::cluster
