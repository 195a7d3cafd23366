#pragma once

// What counts as one client when bounds are kept per address: all ports of an IPv4 address, and
// all addresses of an IPv6 /64, the block one host or one site is given (a host picks new
// addresses in it at will). An IPv4 peer on a dual-stack socket counts as its IPv4 address.

#include <asio/ip/address.hpp>
#include <string>

namespace torvane::transport::quic {

// "192.0.2.7", or "2001:db8:1:2::/64".
std::string client_address_key(const asio::ip::address& address);

}  // namespace torvane::transport::quic
