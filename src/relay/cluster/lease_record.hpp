#pragma once

// The LAN's leases as key-value entries, shared by all its relays:
//
//   ip.10-0-0-5             the MAC that holds the address (text, as 52:54:00:12:34:56)
//   mac.52-54-00-12-34-56   that MAC's lease record (JSON, below)
//
// The address key is the one authority on who has an address: it is only ever created
// (create-only) or replaced on its current revision, so two relays can never both hand it out.
// The record says where the MAC is: on which relay, from which client address, heard from when,
// and once released until when its address stays kept for it.
//
// Times are wall-clock milliseconds since the epoch, since they cross machines.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "relay/relay_types.hpp"

namespace torvane::relay::cluster {

std::string address_key(const Ipv4Address& address);
std::string mac_key(const MacAddress& mac);
// The address an ip.* key names; empty for any other key.
std::optional<Ipv4Address> parse_address_key(std::string_view key);

// The value of an address key.
std::string mac_text(const MacAddress& mac);
std::optional<MacAddress> parse_mac_text(std::string_view text);

struct LeaseRecord {
  Ipv4Address address{};
  std::string relay;            // the relay id that holds or last held it
  bool live = false;            // a session on that relay has it registered
  std::string source;           // that session's client address, without port
  std::int64_t heard_ms = 0;    // live: when the session was last heard; released: when it ended
  std::int64_t renewed_ms = 0;  // when its relay last wrote it: a relay renews its live leases
  // Until when the address is kept for the MAC: set at every write, for a live record as if it
  // were released when it would go stale.
  std::int64_t expires_ms = 0;

  bool operator==(const LeaseRecord&) const = default;
};

std::string encode_lease_record(const LeaseRecord& record);
// Empty unless it is a whole record with sane fields.
std::optional<LeaseRecord> decode_lease_record(std::span<const std::uint8_t> value);

struct OwnershipPolicy {
  // A live record its relay has not written for this long (it renews them every 5 s) belongs to
  // a relay that has gone, or lost NATS: its session counts as ended.
  std::chrono::milliseconds stale_after{std::chrono::seconds(15)};
  // The same client (same source address) may take its MAC over from a session silent this long.
  std::chrono::milliseconds takeover_after{std::chrono::seconds(20)};
};

enum class Ownership {
  Free,      // no live session holds the MAC: it may be registered, keeping its address
  Own,       // held by the claiming relay itself (whose own rules have decided)
  TakeOver,  // held live on another relay, but by the same client fallen silent long enough
  Held,      // held live on another relay: refused
};

// Who may have the MAC, given its record, the relay and client asking, and the time.
Ownership judge_claim(const LeaseRecord& record, std::string_view relay, std::string_view source,
                      std::int64_t now_ms, const OwnershipPolicy& policy);

// Whether a record's address is still kept for its MAC at now (held, or released not long ago).
bool address_kept(const LeaseRecord& record, std::int64_t now_ms, const OwnershipPolicy& policy);

}  // namespace torvane::relay::cluster
