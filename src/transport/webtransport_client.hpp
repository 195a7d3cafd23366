#pragma once

// The WebTransport client over HTTP/3 behind make_network_endpoint_factory(). Tests reach the
// time limits and bounds through the options; the defaults are the shipped values.

#include <chrono>
#include <memory>

#include "transport/host_lookup.hpp"
#include "transport/receive_queue.hpp"
#include "transport/transport.hpp"

namespace torvane::transport {

struct NetworkClientOptions {
  // How long the QUIC and TLS handshake may take.
  std::chrono::milliseconds handshake_timeout{10'000};
  // From the handshake to the relay's answer: its SETTINGS, then the response to the CONNECT.
  std::chrono::milliseconds response_timeout{10'000};
  ReceiveBounds receive_bounds;
  // How long the lookup of the relay's host name may take before the attempt fails.
  std::chrono::milliseconds lookup_timeout{10'000};
  // Looks the relay's host name up before every attempt; the system's resolver when empty.
  // Tests make a name stand for addresses of their choosing here.
  HostLookup lookup;
};

std::shared_ptr<EndpointFactory> make_network_endpoint_factory(NetworkClientOptions options);

}  // namespace torvane::transport
