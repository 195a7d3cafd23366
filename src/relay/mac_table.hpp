#pragma once

// Which session each MAC belongs to: the port-security half of the switch. A session holds the
// MAC it registered, and may learn a few more from the source addresses of its frames (a
// client bridging more than one machine). A MAC one session holds is never learned by another:
// only a Register moves a learned MAC, and a registered one moves only when the relay hands it
// to a new session.

#include <cstddef>
#include <optional>
#include <unordered_map>

#include "relay/ethernet.hpp"
#include "relay/relay_types.hpp"

namespace torvane::relay {

enum class LearnResult {
  Held,           // the session holds it already, registered or learned
  Learned,        // new, and now the session's
  HeldElsewhere,  // another session holds it: not learned
  OverLimit,      // the session has learned its limit of MACs: not learned
};

class MacTable {
 public:
  explicit MacTable(std::size_t max_learned_per_session = 0);

  // Records that the session may use the MAC as a source from now on, if nobody else holds it
  // and the session has room.
  LearnResult learn(const MacAddress& mac, SessionId session);

  // The MAC the session registered, whatever its limit; taken from any session that held it.
  void bind(const MacAddress& mac, SessionId session);

  std::optional<SessionId> lookup(const MacAddress& mac) const;

  // Forgets the MAC if the session holds it.
  void forget(const MacAddress& mac, SessionId session);

  // Forgets every MAC held by the session.
  void forget_session(SessionId session);

  std::size_t size() const { return owners_.size(); }
  std::size_t learned_by(SessionId session) const;

 private:
  struct Owner {
    SessionId session;
    bool registered;
  };
  struct Holdings {
    std::size_t total = 0;
    std::size_t learned = 0;
  };

  void drop_holding(const Owner& owner);

  std::size_t max_learned_per_session_;
  std::unordered_map<MacAddress, Owner, MacAddressHash> owners_;
  std::unordered_map<SessionId, Holdings> held_;
};

}  // namespace torvane::relay
