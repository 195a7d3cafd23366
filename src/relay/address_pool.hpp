#pragma once

// Hands out the subnet's client addresses to MACs. A MAC keeps its address after its session
// ends, so a client that reconnects gets the same one back; an address remembered for one MAC
// goes to another only when no never-used address is left, and then the one released longest
// ago goes first.
//
// A relay that keeps its leases across restarts restores them here before any client comes:
// restored MACs are remembered as released, in the order given, so they get their addresses
// back, and their addresses go to others only as any remembered address would.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "relay/ethernet.hpp"
#include "relay/relay_types.hpp"
#include "relay/subnet.hpp"

namespace torvane::relay {

class AddressPool {
 public:
  // A reserved address (a service's on the subnet) is never handed out nor restored.
  explicit AddressPool(Subnet subnet = {}, std::optional<std::uint32_t> reserved = {});

  // The MAC's address, marked in use. A MAC already in use gets its address again. Empty when
  // every address is in use.
  std::optional<Ipv4Address> assign(const MacAddress& mac);

  // The MAC no longer uses its address; the address stays remembered for it. Does nothing for a
  // MAC that is not in use.
  void release(const MacAddress& mac);

  // Remembers the address for the MAC, not in use. False, and nothing changes, when the
  // address is not one of the subnet's client addresses or either is already known here.
  bool restore(const MacAddress& mac, const Ipv4Address& address);

  // The address in use by or remembered for the MAC.
  std::optional<Ipv4Address> address_of(const MacAddress& mac) const;

  std::size_t in_use() const;
  const Subnet& subnet() const { return subnet_; }

  // Every MAC the pool knows, with its address and whether it is in use, in no set order.
  void for_each(
      const std::function<void(const MacAddress&, const Ipv4Address&, bool in_use)>& visit) const;
  // Grows with every change of which MACs are known, their addresses or their use: equal
  // values mean nothing changed in between.
  std::uint64_t version() const { return version_; }

 private:
  struct Binding {
    std::uint32_t address;
    std::optional<std::uint64_t> released_at;  // release sequence number; empty while in use
  };

  std::optional<std::uint32_t> take_free_address();
  void mark_released(const MacAddress& mac, Binding& binding);

  Subnet subnet_;
  std::uint64_t next_fresh_;  // the lowest address never handed out; 64 bits so it cannot wrap
  std::uint64_t release_sequence_ = 0;
  std::uint64_t version_ = 0;
  std::unordered_map<MacAddress, Binding, MacAddressHash> bindings_;
  std::map<std::uint64_t, MacAddress> released_;  // by release sequence: oldest first
  // Every address held by a binding. Restored bindings may lie above next_fresh_, which skips
  // them.
  std::unordered_set<std::uint32_t> bound_;
};

}  // namespace torvane::relay
