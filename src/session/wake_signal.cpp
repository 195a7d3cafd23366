/*
 * Lets a session loop sleep until a deadline or a raise, with a flag and a timer held in one
 * shared state. A raise sets the flag and cancels the timer, so it ends a wait in progress or
 * makes the next one return at once. The callables for other threads post that work to the
 * executor and leave flag and timer alone on the raising thread.
 */
#include "session/wake_signal.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace torvane::session {

WakeSignal::WakeSignal(const asio::any_io_executor& executor)
    : executor_(executor), state_(std::make_shared<State>(executor)) {}

void WakeSignal::raise() {
  state_->raised = true;
  state_->timer.cancel();
}

asio::awaitable<void> WakeSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  // The coroutine's own reference keeps the timer and flag alive while it is suspended.
  const std::shared_ptr<State> state = state_;
  if (!state->raised) {
    state->timer.expires_at(deadline);
    std::error_code ignored;  // cancelled by a raise, or expired
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // Cleared however the wait ended, so several raises before the loop resumes count as one.
  state->raised = false;
}

std::function<void()> WakeSignal::local_when_sleeping() const {
  return [weak = std::weak_ptr<State>(state_), sleeping = sleeping_] {
    if (!sleeping->load(std::memory_order_relaxed)) return;
    if (const auto state = weak.lock()) {
      state->raised = true;
      state->timer.cancel();
    }
  };
}

std::function<void()> WakeSignal::remote() const {
  return [executor = executor_, weak = std::weak_ptr<State>(state_)] {
    asio::post(executor, [weak] {
      if (const auto state = weak.lock()) {
        state->raised = true;
        state->timer.cancel();
      }
    });
  };
}

std::function<void()> WakeSignal::remote_when_sleeping() const {
  return [executor = executor_, weak = std::weak_ptr<State>(state_), sleeping = sleeping_] {
    // Clearing the mark keeps a burst of raises during one sleep to one post.
    if (!sleeping->exchange(false, std::memory_order_seq_cst)) return;
    asio::post(executor, [weak] {
      if (const auto state = weak.lock()) {
        state->raised = true;
        state->timer.cancel();
      }
    });
  };
}

}  // namespace torvane::session
