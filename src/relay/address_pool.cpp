/*
 * Binds each MAC to an address and keeps the binding after release, so a returning MAC gets its
 * old address back. A released binding waits in released_, keyed by a rising sequence number,
 * until its MAC returns or its address is needed for another. bound_ holds the addresses that a
 * fresh search must skip, and version_ rises whenever the bindings or their released state change.
 */
#include "relay/address_pool.hpp"

namespace torvane::relay {

AddressPool::AddressPool(Subnet subnet, std::optional<std::uint32_t> reserved)
    : subnet_(subnet), next_fresh_(subnet.first_client()) {
  // In bound_ but without a binding, so it is neither handed out nor ever released for reuse.
  if (reserved) bound_.insert(*reserved);
}

std::optional<Ipv4Address> AddressPool::assign(const MacAddress& mac) {
  if (auto found = bindings_.find(mac); found != bindings_.end()) {
    Binding& binding = found->second;
    if (binding.released_at) {
      released_.erase(*binding.released_at);
      binding.released_at.reset();
      ++version_;
    }
    return to_octets(binding.address);
  }
  const auto address = take_free_address();
  // Every address is in use: nothing has changed, so version_ stays.
  if (!address) return std::nullopt;
  bindings_.emplace(mac, Binding{*address, std::nullopt});
  bound_.insert(*address);
  ++version_;
  return to_octets(*address);
}

// Fresh addresses go first, which lets released MACs keep theirs until the range is used up.
// next_fresh_ only moves up, stepping over restored and reserved addresses.
std::optional<std::uint32_t> AddressPool::take_free_address() {
  while (next_fresh_ <= subnet_.last_client() && bound_.contains(next_fresh_)) ++next_fresh_;
  if (next_fresh_ <= subnet_.last_client()) return static_cast<std::uint32_t>(next_fresh_++);
  if (released_.empty()) return std::nullopt;
  // Forget the MAC that has gone unused the longest and reuse its address.
  const auto oldest = released_.begin();
  const auto binding = bindings_.find(oldest->second);
  const std::uint32_t address = binding->second.address;
  bindings_.erase(binding);
  released_.erase(oldest);
  return address;  // still in bound_: it passes straight to the new MAC
}

// The binding must not be released already, or its earlier entry in released_ would be left
// behind.
void AddressPool::mark_released(const MacAddress& mac, Binding& binding) {
  binding.released_at = release_sequence_;
  released_.emplace(release_sequence_, mac);
  ++release_sequence_;
  ++version_;
}

void AddressPool::release(const MacAddress& mac) {
  const auto found = bindings_.find(mac);
  // A second release keeps the MAC's place in the queue for reuse.
  if (found == bindings_.end() || found->second.released_at) return;
  mark_released(mac, found->second);
}

// Restored bindings start out released, and the order of the calls becomes their age: the first
// one restored is the first reused.
bool AddressPool::restore(const MacAddress& mac, const Ipv4Address& address) {
  const std::uint32_t value = from_octets(address);
  if (value < subnet_.first_client() || value > subnet_.last_client()) return false;
  if (bindings_.contains(mac) || bound_.contains(value)) return false;
  const auto added = bindings_.emplace(mac, Binding{value, std::nullopt}).first;
  bound_.insert(value);
  mark_released(mac, added->second);
  return true;
}

std::optional<Ipv4Address> AddressPool::address_of(const MacAddress& mac) const {
  const auto found = bindings_.find(mac);
  if (found == bindings_.end()) return std::nullopt;
  return to_octets(found->second.address);
}

std::size_t AddressPool::in_use() const { return bindings_.size() - released_.size(); }

// `visit` gets true for a binding in use. It must not call assign(), which can erase the binding
// being visited.
void AddressPool::for_each(
    const std::function<void(const MacAddress&, const Ipv4Address&, bool)>& visit) const {
  for (const auto& [mac, binding] : bindings_) {
    visit(mac, to_octets(binding.address), !binding.released_at);
  }
}

}  // namespace torvane::relay
