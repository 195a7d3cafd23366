#pragma once

// The names relays of one LAN share on NATS: the subjects frames and announcements travel on,
// and the key-value bucket that holds the LAN's leases. Every relay of a LAN derives them from
// the LAN's name alone, so relays need agree on nothing else.
//
//   torvane.<lan>.relay.<relay-id>  unicast frames for stations on that relay
//   torvane.<lan>.flood             broadcast, multicast and unknown-unicast frames
//   torvane.<lan>.announce          which relay each registered MAC is on
//   bucket torvane_<lan>            ip.<a-b-c-d> -> MAC, mac.<aa-bb-..> -> lease record

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace torvane::relay::cluster {

// A LAN name: 1 to 64 of A-Z, a-z, 0-9, '-' and '_', which are valid in a subject token and a
// bucket name alike.
inline constexpr std::size_t kMaxLanName = 64;
Result<std::string> check_lan_name(std::string_view name);

// A relay's id on the LAN: 16 lowercase hex digits, random at every start, so that a relay
// started again is a new relay to the others and stale announcements of its old run do not
// route to it.
std::string random_relay_id();
// Whether text could be a relay id (what announcements carry is checked against this).
bool is_relay_id(std::string_view text);

struct ClusterNames {
  std::string relay_subject;  // this relay's own unicast subject
  std::string flood_subject;
  std::string announce_subject;
  std::string bucket;

  static ClusterNames of(std::string_view lan, std::string_view relay_id);
};

// The unicast subject of any relay of the LAN.
std::string relay_subject(std::string_view lan, std::string_view relay_id);

}  // namespace torvane::relay::cluster
