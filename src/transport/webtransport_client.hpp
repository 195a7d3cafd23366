#pragma once

// The WebTransport client over HTTP/3 behind make_network_endpoint_factory(). Tests reach the
// time limits and bounds through the options; the defaults are the shipped values.

#include <chrono>
#include <memory>

#include "transport/receive_queue.hpp"
#include "transport/transport.hpp"

namespace torvane::transport {

struct NetworkClientOptions {
  // How long the QUIC and TLS handshake may take.
  std::chrono::milliseconds handshake_timeout{10'000};
  // From the handshake to the relay's answer: its SETTINGS, then the response to the CONNECT.
  std::chrono::milliseconds response_timeout{10'000};
  ReceiveBounds receive_bounds;
};

std::shared_ptr<EndpointFactory> make_network_endpoint_factory(NetworkClientOptions options);

}  // namespace torvane::transport
