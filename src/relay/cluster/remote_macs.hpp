#pragma once

// Which relay of the LAN each remote MAC is registered on, as the announcements say: the table
// that sends a unicast frame to its owning relay alone instead of flooding it. An entry lives
// for `ttl` after the announcement that last named it (relays announce all their MACs again well
// within it), so a relay that vanished without a word stops drawing frames on its own.
//
// Bounded: past max_entries, MACs not known yet are not added (their frames are flooded, which
// still reaches them).

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "relay/cluster/announcement.hpp"
#include "relay/ethernet.hpp"
#include "relay/relay_types.hpp"

namespace torvane::relay::cluster {

class RemoteMacs {
 public:
  explicit RemoteMacs(Clock::duration ttl, std::size_t max_entries = 65536)
      : ttl_(ttl), max_entries_(max_entries) {}

  // Here: the MACs are on the relay from now on (moved there if another relay had them). Gone:
  // forgotten if on that relay. Bye: every MAC of the relay forgotten. Returns how many MACs
  // were over the bound and not added.
  std::size_t apply(const Announcement& announcement, Clock::time_point now);

  // The relay the MAC is on, unless its entry has outlived the ttl.
  std::optional<std::string> owner(const MacAddress& mac, Clock::time_point now) const;

  // The MAC is registered here now: no other relay is sent its frames.
  void forget(const MacAddress& mac) { entries_.erase(mac); }

  // Drops the entries that outlived the ttl; returns how many.
  std::size_t expire(Clock::time_point now);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string relay;
    Clock::time_point seen;
  };

  Clock::duration ttl_;
  std::size_t max_entries_;
  std::unordered_map<MacAddress, Entry, MacAddressHash> entries_;
};

}  // namespace torvane::relay::cluster
