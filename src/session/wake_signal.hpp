#pragma once

// A wake-up for the session loop that other threads can raise. The loop sleeps on wait_until(); a
// raise from the loop's own thread ends that wait, and remote() gives other threads a callable
// that posts the raise to the loop. A raise while nobody waits is kept for the next wait, so a
// wake that comes between a look at the queue and the start of the sleep is not lost.
//
// Posting costs the raising thread a lock in the event loop and, when the loop sleeps, a system
// call to wake it. For news the loop looks for itself before every sleep (a frame queued), the
// raise need only be posted when the loop really sleeps: remote_when_sleeping() gives a callable
// that posts only while the loop has declared, with a SleepMark, that it is about to sleep or
// sleeping. The loop sets the mark first and looks again after; a raising thread makes its news
// visible first and reads the mark after. In the one order the loop sees the news, in the other
// the raising thread sees the mark, so the news is never missed by both.
//
// Lifetime: the callables hold the loop's executor and only a weak reference to the signal, so a
// raise posted after the signal is gone does nothing. Whoever hands them out must take them back
// before the event loop itself is destroyed.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace torvane::session {

class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& executor);

  // On the loop's thread.
  void raise();
  // Completes once raised (at once when a raise is pending), consuming the raise, or at
  // `deadline`, whichever comes first. The one sleep of a loop whose every source raises the
  // signal: not to be abandoned.
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);

  // For the loop's own thread (a bell its connection rings): raises at once, but only while a
  // SleepMark is set, since news that comes while the loop is awake is seen by its next look.
  std::function<void()> local_when_sleeping() const;

  // For any thread: posts raise() to the loop.
  std::function<void()> remote() const;

  // For any thread, after it made its news visible to the loop's own look: posts raise() to the
  // loop only while a SleepMark is set, at most once per mark.
  std::function<void()> remote_when_sleeping() const;

  // Set by the loop before its last look ahead of a sleep, held through the sleep.
  class SleepMark {
   public:
    explicit SleepMark(WakeSignal& signal) : sleeping_(*signal.sleeping_) {
      sleeping_.store(true, std::memory_order_seq_cst);
    }
    ~SleepMark() { sleeping_.store(false, std::memory_order_relaxed); }
    SleepMark(const SleepMark&) = delete;
    SleepMark& operator=(const SleepMark&) = delete;

   private:
    std::atomic<bool>& sleeping_;
  };

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor)
        : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;  // set to the wait's deadline; a raise cancels the wait on it
    bool raised = false;
  };

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  // Apart from State: raising threads read it without reaching for the loop's own state.
  std::shared_ptr<std::atomic<bool>> sleeping_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace torvane::session
