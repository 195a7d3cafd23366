#pragma once

// What follows the headers on a CONNECT stream, for both roles: DATA payloads feed the capsule
// parser, trailers and unknown frames are ignored, control frames are errors, and the end of the
// stream closes the session if no close capsule did.

#include <variant>
#include <vector>

#include "transport/h3/capsules.hpp"
#include "transport/h3/error.hpp"
#include "transport/h3/frames.hpp"

namespace torvane::transport::h3 {

// H3Error here ends the session: reset the CONNECT stream (or close the connection) with its code.
using SessionBodyEvent = std::variant<SessionClosed, SessionDraining, H3Error>;

class SessionBody {
 public:
  void on_frame(const FrameItem& item, std::vector<SessionBodyEvent>& events);
  // The peer ended the stream at a frame boundary.
  void on_fin(std::vector<SessionBodyEvent>& events);

  bool closed() const { return capsules_.closed() || fin_seen_; }

 private:
  CapsuleParser capsules_;
  bool fin_seen_ = false;
};

}  // namespace torvane::transport::h3
