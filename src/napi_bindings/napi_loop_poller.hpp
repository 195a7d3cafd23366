#pragma once

// Keeps the JavaScript thread's event loop polling for a moment after it has handled news of
// frames, when news has lately come back soon, so that the next news finds it awake.
//
// A loop asleep in the kernel is woken by the worker's notification: on a virtual machine, where
// the worker runs on another processor, that costs 40 to 50 µs, once per frame of a request and
// its answer. A loop that polls finds the notification at its next turn instead. It polls while
// an idle handle is active, which makes each turn look at its events without waiting for them;
// timers, I/O and other callbacks run in the turns as always, and the handle does not keep the
// process alive. How long it polls follows the worker's own window (util/busy_poll.hpp): twice a
// gap that polling would have caught, never longer than the bound, and not at all when news is
// sparse.
//
// Each turn first waits up to 10 µs for news to be raised, which is as late as other work of the
// loop may then run. A turn of Node's loop costs a system call and an object of Node's own: at a
// turn a microsecond, its young generation collected every 10 ms.

#include <node_api.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "util/busy_poll.hpp"

namespace torvane::napi {

class LoopPoller {
 public:
  using Clock = std::chrono::steady_clock;

  // On the JavaScript thread of `env`; `news` is a flag that any thread raises when news is on
  // its way to the loop. Null when `longest` is 0, the process may use only one processor
  // (which the worker needs) or the loop cannot be had; news is then handled as it comes,
  // without polling.
  static std::unique_ptr<LoopPoller> open(napi_env env, std::chrono::microseconds longest,
                                          const std::atomic<bool>& news);
  // On the same thread: the loop stops polling for it at once.
  ~LoopPoller();

  LoopPoller(const LoopPoller&) = delete;
  LoopPoller& operator=(const LoopPoller&) = delete;

  // News that came at `arrived` has been handled.
  void handled(Clock::time_point arrived);

  struct Idle;  // the handle, which outlives this object until the loop has closed it

  // Use open().
  class Key {
    Key() = default;
    friend class LoopPoller;
  };
  LoopPoller(Key, napi_env env, Idle* idle, std::chrono::microseconds longest,
             const std::atomic<bool>& news);

 private:
  static void on_turn(uv_idle_t* handle);
  static void on_environment_ended(void* self);
  void close();

  napi_env env_;
  Idle* idle_;  // null once closed
  const std::atomic<bool>& news_;
  PollWindow window_;
  Clock::time_point last_work_ = Clock::now();
  bool polling_ = false;
};

}  // namespace torvane::napi
