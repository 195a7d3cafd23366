#include "napi_bindings/napi_loop_poller.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace torvane::napi {

namespace {
// How long one turn of the loop waits for news before other callbacks, timers and I/O get theirs.
constexpr std::chrono::microseconds kLongestTurn{10};
}  // namespace

struct LoopPoller::Idle {
  uv_idle_t handle;
  LoopPoller* poller;
};

std::unique_ptr<LoopPoller> LoopPoller::open(napi_env env, std::chrono::microseconds longest,
                                             const std::atomic<bool>& news) {
  if (longest <= std::chrono::microseconds::zero() || !may_use_several_processors()) return nullptr;
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || !loop) return nullptr;
  auto idle = std::make_unique<Idle>();
  if (uv_idle_init(loop, &idle->handle) != 0) return nullptr;
  // Polling is never a reason for the process to stay.
  uv_unref(reinterpret_cast<uv_handle_t*>(&idle->handle));
  auto poller = std::make_unique<LoopPoller>(Key{}, env, idle.release(), longest, news);
  // An environment that ends first (a worker thread's, say) closes the handle while its loop
  // is still there.
  if (napi_add_env_cleanup_hook(env, on_environment_ended, poller.get()) != napi_ok) return nullptr;
  return poller;
}

LoopPoller::LoopPoller(Key, napi_env env, Idle* idle, std::chrono::microseconds longest,
                       const std::atomic<bool>& news)
    : env_(env), idle_(idle), news_(news), window_(longest) {
  idle_->poller = this;
  idle_->handle.data = idle_;
}

LoopPoller::~LoopPoller() {
  if (idle_) napi_remove_env_cleanup_hook(env_, on_environment_ended, this);
  close();
}

void LoopPoller::close() {
  Idle* const idle = std::exchange(idle_, nullptr);
  if (!idle) return;
  uv_idle_stop(&idle->handle);
  idle->poller = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(&idle->handle),
           [](uv_handle_t* handle) { delete static_cast<Idle*>(handle->data); });
}

void LoopPoller::on_environment_ended(void* self) { static_cast<LoopPoller*>(self)->close(); }

void LoopPoller::handled(Clock::time_point arrived) {
  if (!idle_) return;
  // A loop that was polling caught this news awake: only a sleep tells how long news takes.
  if (!polling_) window_.slept(arrived - last_work_);
  last_work_ = Clock::now();
  if (!polling_ && window_.current() > Clock::duration::zero()) {
    polling_ = uv_idle_start(&idle_->handle, on_turn) == 0;
  }
}

void LoopPoller::on_turn(uv_idle_t* handle) {
  LoopPoller* const self = static_cast<Idle*>(handle->data)->poller;
  if (self) {
    // Each turn of a Node loop costs a system call and a little garbage of Node's own, so a
    // turn waits here for news a few microseconds before it lets the loop go round again.
    const Clock::time_point end = self->last_work_ + self->window_.current();
    Clock::time_point now = Clock::now();
    const Clock::time_point turn_end = std::min(end, now + kLongestTurn);
    while (!self->news_.load(std::memory_order_relaxed) && now < turn_end) now = Clock::now();
    if (now < end) return;
  }
  uv_idle_stop(handle);
  if (self) self->polling_ = false;
}

}  // namespace torvane::napi
