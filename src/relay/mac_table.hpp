#pragma once

// Where each MAC was last seen: the learning half of the switch. One session may hold several
// MACs (a client can bridge more than one machine), but only so many learned ones, so that a
// session sending made-up source addresses cannot grow the table without bound.

#include <cstddef>
#include <optional>
#include <unordered_map>

#include "relay/ethernet.hpp"
#include "relay/relay_types.hpp"

namespace torvane::relay {

class MacTable {
 public:
  explicit MacTable(std::size_t max_learned_per_session = 256);

  // Records that the MAC was seen coming from the session (moving it there if it was seen
  // elsewhere). False when the session already holds its limit of MACs and this one is new to it.
  bool learn(const MacAddress& mac, SessionId session);

  // Like learn, without the limit: for the MAC a session registered.
  void bind(const MacAddress& mac, SessionId session);

  std::optional<SessionId> lookup(const MacAddress& mac) const;

  // Forgets the MAC if the session holds it.
  void forget(const MacAddress& mac, SessionId session);

  // Forgets every MAC held by the session.
  void forget_session(SessionId session);

  std::size_t size() const { return owners_.size(); }

 private:
  void move(const MacAddress& mac, SessionId session);

  std::size_t max_learned_per_session_;
  std::unordered_map<MacAddress, SessionId, MacAddressHash> owners_;
  std::unordered_map<SessionId, std::size_t> held_;  // MACs per session
};

}  // namespace torvane::relay
