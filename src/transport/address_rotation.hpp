#pragma once

// The order in which a client tries the addresses its relay's host name stands for. A name may
// stand for several relays of one LAN, or for one relay over IPv4 and IPv6. The name is looked up
// afresh before every connection attempt and each attempt takes one address: one never tried
// before, in the answer's order, or else the one tried longest ago. So the attempts go round all
// the addresses of the latest answer, whatever order the lookups hand them out in, and the first
// attempt after a lost session goes to another address when there is one. Pure: no lookups, no
// sockets.

#include <asio/ip/address.hpp>
#include <optional>
#include <span>
#include <vector>

namespace torvane::transport {

// `answer` without repeats, in its own order. An IPv4-mapped IPv6 address counts as the IPv4
// address it carries: both reach the same host.
std::vector<asio::ip::address> distinct_addresses(std::span<const asio::ip::address> answer);

class AddressRotation {
 public:
  // The address for the next attempt, out of the latest answer; none for an empty answer.
  std::optional<asio::ip::address> next(std::span<const asio::ip::address> answer);

 private:
  // The addresses of the latest answer that have been tried, the one tried longest ago first.
  std::vector<asio::ip::address> tried_;
};

}  // namespace torvane::transport
