/*
 * Picks one address per connection attempt from the latest lookup. Each call normalises the
 * answer, forgets tried addresses missing from it, and moves its choice to the back of the tried
 * list, so the list's front is the one used longest ago.
 */
#include "transport/address_rotation.hpp"

#include <algorithm>

namespace torvane::transport {

namespace {

asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool contains(std::span<const asio::ip::address> addresses, const asio::ip::address& address) {
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

}  // namespace

std::vector<asio::ip::address> distinct_addresses(std::span<const asio::ip::address> answer) {
  std::vector<asio::ip::address> distinct;
  distinct.reserve(answer.size());
  for (const asio::ip::address& address : answer) {
    const asio::ip::address plain = unmapped(address);
    if (!contains(distinct, plain)) distinct.push_back(plain);
  }
  return distinct;
}

std::optional<asio::ip::address> AddressRotation::next(std::span<const asio::ip::address> answer) {
  const std::vector<asio::ip::address> candidates = distinct_addresses(answer);
  if (candidates.empty()) return std::nullopt;
  // An address the name no longer stands for has no turn to wait for.
  std::erase_if(tried_,
                [&](const asio::ip::address& tried) { return !contains(candidates, tried); });

  const auto untried =
      std::find_if(candidates.begin(), candidates.end(),
                   [&](const auto& candidate) { return !contains(tried_, candidate); });
  // With no untried candidate left, tried_ holds all of them and so is not empty. For a steady
  // answer A, B the choices run A, B, A. The choice is copied because the erase below removes the
  // element it came from.
  const asio::ip::address chosen = untried != candidates.end() ? *untried : tried_.front();
  std::erase(tried_, chosen);
  tried_.push_back(chosen);
  return chosen;
}

}  // namespace torvane::transport
