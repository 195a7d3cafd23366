#include "relay/metrics_snapshot.hpp"

#include "relay/relay.hpp"

namespace torvane::relay {

MetricsSnapshot take_snapshot(const Relay& relay, const transport::WebTransportServer* server) {
  MetricsSnapshot snapshot;
  snapshot.counters = relay.counters();
  const Subnet& subnet = relay.subnet();
  snapshot.gauges = RelayGauges{
      .sessions = relay.session_count(),
      .addresses_in_use = relay.address_pool().in_use(),
      .addresses = std::uint64_t{subnet.last_client()} - subnet.first_client() + 1,
      .macs_known = relay.learned_mac_count(),
  };
  if (server) snapshot.server = server->stats();
  return snapshot;
}

}  // namespace torvane::relay
