#pragma once

// What the relay's switch and registrations need of the other relays of its LAN, when it has
// any (--cluster): the relay calls this port, and the port answers claims later through
// Relay::on_claim_result. A relay without one switches and assigns on its own, as before.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "relay/relay_types.hpp"

namespace torvane::relay {

enum class ClaimOutcome {
  Assigned,       // the MAC is this session's, with this address, LAN-wide
  Held,           // a live session on another relay holds the MAC
  Unavailable,    // the LAN's lease table could not be reached: nothing was assigned
  PoolExhausted,  // every address of the LAN's subnet is held
};

struct ClaimResult {
  ClaimOutcome outcome = ClaimOutcome::Unavailable;
  Ipv4Address address{};
  // Assigned: the MAC was taken over from a silent session of the same client on another relay.
  bool taken_over = false;
  // Held: the relay holding it; Unavailable: why.
  std::string detail;
};

class ClusterPort {
 public:
  virtual ~ClusterPort() = default;
  // Unicast to a MAC no session here holds: true when a relay of the LAN has announced it and
  // the frame went to that relay alone; false, and nothing sent, otherwise.
  virtual bool send_to_owner(const MacAddress& destination,
                             std::span<const std::uint8_t> frame) = 0;
  // Broadcast, multicast and unknown unicast: every other relay of the LAN gets it once.
  virtual void flood(std::span<const std::uint8_t> frame) = 0;
  // Asks the LAN's lease table for the MAC on the session's behalf.
  virtual void claim(SessionId session, const MacAddress& mac, const std::string& source) = 0;
  // The MAC is registered here from now on (for the others' unicast), or no longer (its session
  // ended or registered another MAC; its address stays kept for it as a lease).
  virtual void registered(const MacAddress& mac) = 0;
  virtual void released(const MacAddress& mac) = 0;
};

// What the cluster tells the relay, on the relay's thread.
class ClusterEvents {
 public:
  virtual ~ClusterEvents() = default;
  virtual void on_claim_result(SessionId session, const MacAddress& mac,
                               const ClaimResult& result) = 0;
  virtual void on_cluster_frame(std::span<const std::uint8_t> frame, bool flooded) = 0;
  virtual void on_mac_taken_elsewhere(const MacAddress& mac) = 0;
  // Every registered MAC with when its session was last heard from.
  virtual void for_each_registered(
      const std::function<void(const MacAddress&, Clock::time_point)>& visit) const = 0;
};

}  // namespace torvane::relay
