#pragma once

// Back-pressure from a session that cannot take more toward the sessions that send to it. A
// QUIC datagram is never sent again, so a relay that drops what a receiver's queue cannot take
// loses frames that the sender's send() accepted, while the sender, whose own path is clear,
// goes on at full speed. Instead, a session whose unicast frames find their receiver's send
// queue nearly full is held: its connection is not read (it gets no acknowledgements, its
// congestion window fills, and its send() says false) and its waiting datagrams are not served,
// until the receiver's queue has drained to its low mark.
//
// Holds must never wait on each other in a circle, as two sessions streaming to each other
// would: each would hold back the acknowledgements that the other's queue needs to drain. So a
// session whose own queue is nearly full is never held, and a held session that becomes the
// receiver of a nearly full queue is released at once. A hold also ends after `max_hold`, so
// that a receiver that never drains slows its senders but cannot stop them (nor their
// heartbeats) for good: a receiver whose hold ran out is left out of holds until its queue
// drains again, and meanwhile what its queue cannot take is dropped.
//
// Floods are left out: one slow port must not hold back every sender of the LAN; a frame to
// many is dropped where a queue is full, as a switch drops it.

#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "relay/relay_types.hpp"

namespace torvane::relay {

class ForwardHolds {
 public:
  struct Config {
    // A queue with fewer free datagrams than this is nearly full: enough for the datagrams of
    // the frames already under way (a 9000-byte frame takes 10).
    std::size_t reserve = 64;
    Clock::duration max_hold = std::chrono::milliseconds(200);
  };

  // What to do after a unicast frame went from `sender` to `receiver`.
  struct Decision {
    bool hold_sender = false;
    bool release_receiver = false;  // it was held, and its own queue needs its acknowledgements
  };

  explicit ForwardHolds(Config config) : config_(config) {}

  // `receiver_room` and `sender_room`: what each one's send queue takes now, in datagrams.
  Decision after_unicast(SessionId sender, SessionId receiver, std::size_t receiver_room,
                         std::size_t sender_room, Clock::time_point now);

  // The receiver's queue has drained: the senders held for it, now released.
  std::vector<SessionId> on_room(SessionId receiver);
  // A session is gone: the senders held for it, now released; its own hold ends too.
  std::vector<SessionId> forget(SessionId session);
  // The senders held longer than max_hold, now released.
  std::vector<SessionId> expire(Clock::time_point now);

  bool is_held(SessionId session) const { return held_.contains(session); }
  bool is_stalled(SessionId receiver) const { return stalled_.contains(receiver); }
  std::size_t held_count() const { return held_.size(); }
  // Holds begun so far.
  std::uint64_t holds() const { return holds_; }

 private:
  struct Hold {
    SessionId receiver;
    Clock::time_point since;
  };
  std::vector<SessionId> release_where(auto&& predicate);

  Config config_;
  std::unordered_map<SessionId, Hold> held_;  // by sender
  std::unordered_set<SessionId> stalled_;     // receivers whose holds ran out
  std::uint64_t holds_ = 0;
};

}  // namespace torvane::relay
