#pragma once

// What a relay tells the others of its LAN about the MACs registered on it, so that unicast for
// them is sent to it alone. Binary, small, checked on decode like anything from the network: a
// bug in one relay must not trouble another.
//
//   byte 0      version, 1
//   byte 1      kind: 1 here (these MACs are registered on the relay), 2 gone (no longer),
//               3 bye (the relay is leaving: forget all of its MACs)
//   byte 2      n, the relay id's length, then n bytes of relay id
//   2 bytes     count of MACs, big-endian, at most kMaxAnnouncedMacs (0 for bye)
//   6 * count   the MACs
//
// A relay announces each MAC as it registers and goes, and all of its MACs again every few
// seconds and after a reconnection to NATS, so that a table of remote MACs rebuilt from scratch
// (a relay started later, an announcement lost in an outage) is whole within one period.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "relay/relay_types.hpp"

namespace torvane::relay::cluster {

inline constexpr std::size_t kMaxAnnouncedMacs = 512;

enum class AnnouncementKind : std::uint8_t { Here = 1, Gone = 2, Bye = 3 };

struct Announcement {
  AnnouncementKind kind = AnnouncementKind::Here;
  std::string relay_id;
  std::vector<MacAddress> macs;

  bool operator==(const Announcement&) const = default;
};

// One message; precondition: macs.size() <= kMaxAnnouncedMacs.
std::vector<std::uint8_t> encode_announcement(const Announcement& announcement);

// Several messages of at most kMaxAnnouncedMacs each; one even for no MACs when kind is Bye.
std::vector<std::vector<std::uint8_t>> encode_announcements(AnnouncementKind kind,
                                                            const std::string& relay_id,
                                                            std::span<const MacAddress> macs);

// Empty for anything that is not exactly one well-formed announcement: an unknown version or
// kind, a relay id that is not one, a count over the bound or not matching the length, a group
// or all-zero MAC, MACs with Bye.
std::optional<Announcement> decode_announcement(std::span<const std::uint8_t> message);

}  // namespace torvane::relay::cluster
