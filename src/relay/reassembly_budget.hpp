#pragma once

// One memory budget for the partial frames of all sessions together. Each session's table has
// bounds of its own, but a few hundred hostile sessions within theirs would still hold gigabytes;
// this tracks what every table holds and, while the sum is over the limit, names the session to
// take from: the one holding most. That session is always over its fair share (the limit divided
// among the sessions holding anything), so a session within its share never loses a partial
// frame to another's flood.

#include <cstddef>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "relay/relay_types.hpp"

namespace torvane::relay {

class ReassemblyBudget {
 public:
  explicit ReassemblyBudget(std::size_t limit) : limit_(limit) {}

  // What the session's partial frames hold now; zero forgets it.
  void set(SessionId session, std::size_t charge);
  void forget(SessionId session) { set(session, 0); }

  std::size_t limit() const { return limit_; }
  std::size_t total() const { return total_; }
  std::size_t charge_of(SessionId session) const;
  bool over() const { return total_ > limit_; }
  // The session holding most (the highest id among equals); empty when nobody holds anything.
  std::optional<SessionId> largest() const;
  // The limit shared among the sessions holding anything; the whole limit when none does.
  std::size_t fair_share() const;

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
  std::unordered_map<SessionId, std::size_t> charges_;
  std::set<std::pair<std::size_t, SessionId>> by_charge_;
};

}  // namespace torvane::relay
