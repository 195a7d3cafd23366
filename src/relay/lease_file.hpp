#pragma once

// The relay's leases as kept on disk: which MAC holds which address, and until when the lease
// holds once nobody uses it. Pure text in, text out; the folder and its files are StateDir's.
//
//   {"version":1,"leases":[{"mac":"52:54:00:12:34:56","address":"10.0.0.2","expires":1767225600}]}
//
// "expires" is an absolute time in seconds since the Unix epoch (UTC), so that a lease written
// before a restart means the same after it, however long the relay was down.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "relay/relay_types.hpp"
#include "util/result.hpp"

namespace torvane::relay {

using WallClock = std::chrono::system_clock;

struct Lease {
  MacAddress mac;
  Ipv4Address address;
  WallClock::time_point expires;

  bool operator==(const Lease&) const = default;
};

std::string encode_leases(const std::vector<Lease>& leases);

// Every lease in the text, in its order; an error naming the first fault for text that is not
// such a file (not JSON, another version, a lease with a field missing or malformed).
Result<std::vector<Lease>> decode_leases(std::string_view text);

}  // namespace torvane::relay
