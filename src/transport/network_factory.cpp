/*
 * Supplies the endpoint factory for callers without options, by passing default-constructed ones
 * on.
 */
#include "transport/transport.hpp"
#include "transport/webtransport_client.hpp"

namespace torvane::transport {

std::shared_ptr<EndpointFactory> make_network_endpoint_factory() {
  return make_network_endpoint_factory(NetworkClientOptions{});
}

}  // namespace torvane::transport
