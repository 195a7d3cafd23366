#pragma once

// ngtcp2 hands addresses around as sockaddr views; asio wants endpoints.

#include <ngtcp2/ngtcp2.h>

#include <asio/ip/udp.hpp>
#include <cstring>

namespace torvane::transport::quic::detail {

inline asio::ip::udp::endpoint to_endpoint(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint endpoint;
  if (addr.addr == nullptr || addr.addrlen > endpoint.capacity()) return endpoint;
  std::memcpy(endpoint.data(), addr.addr, addr.addrlen);
  endpoint.resize(addr.addrlen);
  return endpoint;
}

}  // namespace torvane::transport::quic::detail
