#pragma once

// How long the session loop keeps looking for the receiver's answer instead of sleeping.
//
// When JavaScript has been told that frames wait, what it sends in answer (a pong, a TCP
// acknowledgement, an ARP reply) reaches the OutboundQueue moments later. A loop that went to
// sleep meanwhile must be woken for it, which costs a system call on the JavaScript thread and a
// thread wake-up here, tens of microseconds on a busy machine. So while the receiver answers
// (ClientShared::receiver_answering) the loop looks again at every turn of its event loop, and
// for a short grace after the flag drops, for what promise continuations of the callback send
// right after it returns. The window is bounded: a callback that takes long, or never sends, costs
// the loop at most `longest` of looking before it sleeps as usual.

#include <chrono>
#include <optional>

namespace torvane::session {

class AnswerWindow {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::microseconds kLongest{200};
  static constexpr std::chrono::microseconds kGrace{25};

  explicit AnswerWindow(Clock::time_point opened, std::chrono::microseconds longest = kLongest,
                        std::chrono::microseconds grace = kGrace)
      : opened_(opened), longest_(longest), grace_(grace) {}

  // Whether to look once more at `now`, with `answering` the flag as read then.
  bool keep_looking(Clock::time_point now, bool answering) {
    if (now - opened_ >= longest_) return false;
    if (answering) {
      answered_at_.reset();
      return true;
    }
    if (!answered_at_) answered_at_ = now;
    return now - *answered_at_ < grace_;
  }

 private:
  Clock::time_point opened_;
  std::chrono::microseconds longest_;
  std::chrono::microseconds grace_;
  std::optional<Clock::time_point> answered_at_;  // when the flag was first seen down
};

}  // namespace torvane::session
