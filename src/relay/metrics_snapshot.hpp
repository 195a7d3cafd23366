#pragma once

// What the relay's metrics are made of: its counters, what it holds now, and its server's
// numbers, copied in one go on the relay's thread so that the numbers of one scrape agree with
// each other and nothing is read while the relay changes it.

#include <cstdint>
#include <optional>

#include "relay/relay_counters.hpp"
#include "transport/webtransport_server.hpp"

namespace torvane::relay {

class Relay;

// What the relay holds at the moment of the snapshot.
struct RelayGauges {
  std::uint64_t sessions = 0;          // open, registered or not
  std::uint64_t addresses_in_use = 0;  // by a registered session
  std::uint64_t addresses = 0;         // the subnet's client addresses
  std::uint64_t macs_known = 0;        // registered and learned, in the switch's table
  std::uint64_t reassembly_bytes = 0;  // held by partial frames, as charged against the budget
  std::uint64_t reassembly_budget_bytes = 0;
};

struct MetricsSnapshot {
  RelayCounters counters;
  RelayGauges gauges;
  transport::ServerStats server;  // all zero without a server
  AdmissionCounters admission;    // the relay server's (RelayServer::admission_counters())
  // The cluster link's, for a relay with --cluster; without one its rows are left out.
  std::optional<ClusterCounters> cluster;
};

// Call on the relay's thread. The server may be null (not started, or already gone).
MetricsSnapshot take_snapshot(const Relay& relay, const transport::WebTransportServer* server);

}  // namespace torvane::relay
