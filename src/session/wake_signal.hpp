#pragma once

// A wake-up for the session loop that other threads can raise. The loop sleeps on wait(); a
// raise from the loop's own thread ends that wait, and remote() gives other threads a callable
// that posts the raise to the loop. A raise while nobody waits is kept for the next wait, so a
// wake that comes between a look at the queue and the start of the sleep is not lost.
//
// Lifetime: the callable holds the loop's executor and only a weak reference to the signal, so a
// raise posted after the signal is gone does nothing. Whoever hands it out must take it back
// before the event loop itself is destroyed.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>

namespace torvane::session {

class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& executor);

  // On the loop's thread.
  void raise();
  // Completes once raised (at once when a raise is pending) and consumes the raise. May be
  // abandoned at any moment; an abandoned wait consumes nothing.
  asio::awaitable<void> wait();

  // For any thread: posts raise() to the loop.
  std::function<void()> remote() const;

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor)
        : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;  // never expires by itself; a raise cancels the wait on it
    bool raised = false;
  };

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace torvane::session
