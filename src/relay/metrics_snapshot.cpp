/*
 * Copies the relay's counters and gauges and, when there is a server, its statistics into one
 * value; the admission and cluster parts keep their defaults here.
 */
#include "relay/metrics_snapshot.hpp"

#include "relay/relay.hpp"

namespace torvane::relay {

MetricsSnapshot take_snapshot(const Relay& relay, const transport::WebTransportServer* server) {
  MetricsSnapshot snapshot;
  snapshot.counters = relay.counters();
  const Subnet& subnet = relay.subnet();
  // Both ends of the client range count, hence the + 1: 10 to 19 is ten addresses.
  snapshot.gauges = RelayGauges{
      .sessions = relay.session_count(),
      .addresses_in_use = relay.registered_count(),
      .addresses = std::uint64_t{subnet.last_client()} - subnet.first_client() + 1,
      .macs_known = relay.learned_mac_count(),
      .reassembly_bytes = relay.reassembly_bytes(),
      .reassembly_budget_bytes = relay.reassembly_budget(),
  };
  if (server) snapshot.server = server->stats();
  return snapshot;
}

}  // namespace torvane::relay
