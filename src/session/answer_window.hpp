#pragma once

// How long the session loop keeps looking for the receiver's answer instead of sleeping.
//
// When JavaScript has been told that frames wait, what it sends in answer (a pong, a TCP
// acknowledgement, an ARP reply) reaches the OutboundQueue moments later. A loop that went to
// sleep meanwhile must be woken for it, which costs a system call on the JavaScript thread and a
// thread wake-up here, tens of microseconds on a busy machine. So while the receiver answers
// (an AwaitedAnswer is set) the loop looks again at every turn of its event loop, and for a short
// grace after it is cleared, for what promise continuations of the callback send right after it
// returns. The window is bounded from the moment the receiver was told: a callback that comes
// late, takes long or never sends costs the loop at most `longest` of looking per notification,
// however often the loop wakes meanwhile, before it sleeps as usual.

#include <atomic>
#include <chrono>
#include <optional>

namespace torvane::session {

// Whether, and since when, the receiver has been told that frames wait and has not finished
// handling the news. Set and cleared by the receiving side, read by the loop; any thread.
class AwaitedAnswer {
 public:
  using Clock = std::chrono::steady_clock;

  void told(Clock::time_point at) {
    // A time point of 0 stands for none; the clock never reads it after boot.
    since_.store(at.time_since_epoch().count(), std::memory_order_release);
  }
  void answered() { since_.store(0, std::memory_order_release); }
  std::optional<Clock::time_point> since() const {
    const Clock::rep since = since_.load(std::memory_order_acquire);
    if (since == 0) return std::nullopt;
    return Clock::time_point{Clock::duration{since}};
  }

 private:
  std::atomic<Clock::rep> since_{0};
};

class AnswerWindow {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::microseconds kLongest{200};
  static constexpr std::chrono::microseconds kGrace{25};

  // `opened`: when the receiver was told.
  explicit AnswerWindow(Clock::time_point opened, std::chrono::microseconds longest = kLongest,
                        std::chrono::microseconds grace = kGrace)
      : opened_(opened), longest_(longest), grace_(grace) {}

  // Whether to look once more at `now`, with `answering` whether the answer was still awaited then.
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
  std::optional<Clock::time_point> answered_at_;  // when the answer was first seen given
};

}  // namespace torvane::session
