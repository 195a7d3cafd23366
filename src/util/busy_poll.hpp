#pragma once

// Polling an event loop for a moment before it sleeps, when work has lately come back soon.
//
// A thread that sleeps in the kernel must be woken by whoever brings it work: on a virtual
// machine that is an interrupt between processors and an exit to the hypervisor, 40 to 50 µs
// where a wake on the same processor costs 5. A request and its answer pay it once per hop. So
// after it has run out of work a loop polls (its sockets, its timers, what other threads post)
// for as long as its window, and sleeps only when nothing came meanwhile.
//
// The window adapts as a hypervisor's halt polling does: a sleep that work ended within `longest`
// of the last work shows that polling would have caught it, and the window grows to twice that
// gap; a longer sleep shows traffic too sparse to pay for polling, and the window closes. Idle or
// sparse traffic thus costs no polling at all, and a loop never polls longer than `longest` for
// nothing before it sleeps.

#include <algorithm>
#include <chrono>

namespace asio {
class io_context;
}

namespace torvane {

class PollWindow {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // `longest` of 0 never polls.
  explicit PollWindow(std::chrono::microseconds longest) : longest_(longest) {}

  // How long to poll after the last work before sleeping.
  Duration current() const { return current_; }

  // The loop slept, and work came `gap` after the last work.
  void slept(Duration gap) {
    current_ = gap <= longest_ ? std::min<Duration>(2 * gap, longest_) : Duration::zero();
  }

 private:
  Duration longest_;
  Duration current_ = Duration::zero();
};

// Runs `io` as io.run() does (until it is stopped or runs out of work; what a handler throws
// comes out here), polling for up to `longest` after work before each sleep. With `longest` 0,
// or where this process may use only one processor (polling there would hold the processor the
// work needs), it is io.run() itself.
void run_busy_polling(asio::io_context& io, std::chrono::microseconds longest);

// Whether the calling thread may run on more than one processor: where it may not, polling would
// hold the processor that the work it waits for needs.
bool may_use_several_processors();

// The polling bound read from the environment variable `name` (a whole number of microseconds,
// at most one second), `fallback` when it is unset, empty or not such a number.
std::chrono::microseconds busy_poll_from_environment(const char* name,
                                                     std::chrono::microseconds fallback);

}  // namespace torvane
