#include "napi_bindings/napi_frame_notification.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "napi_bindings/napi_errors.hpp"
#include "napi_bindings/napi_loop_poller.hpp"

namespace torvane::napi {

struct FrameNotification::State : std::enable_shared_from_this<FrameNotification::State> {
  explicit State(client::WebTransportClient& c) : client(&c) {}

  // Any thread. `pending` is set by whoever asks for a call and cleared by the call itself, so at
  // most one waits in the function's queue. The lock keeps `function` from being used while the
  // host finalizes it (it does so by itself when the environment goes away).
  std::atomic<bool> pending{false};
  std::mutex mutex;
  napi_threadsafe_function function = nullptr;

  // The JavaScript thread only.
  client::WebTransportClient* client;  // null once detached
  napi_env env = nullptr;
  napi_ref self = nullptr;       // weak: the client object, `this` of the callback
  napi_ref callback = nullptr;   // weak: what keeps it alive is `holder`
  napi_ref holder = nullptr;     // a WeakMap from the client object to its callback
  std::uint64_t generation = 0;  // counts changes of the callback
  bool ended_told = false;       // the current callback has had its `ended` call
  bool keeps_alive = false;      // the function is referenced
  LoopPoller* poller = nullptr;  // the notification's; null when it does not poll

  bool raise();
  void deliver(napi_env call_env);
  void update_keep_alive();
  bool install(napi_value self_value, napi_value callback_value);
  bool remove();
  bool create_function();
};

namespace {

using State = FrameNotification::State;

constexpr std::size_t kLargestBatchToPollAfter = 1;

napi_value value_of(napi_env env, napi_ref ref) {
  napi_value value = nullptr;
  if (ref && napi_get_reference_value(env, ref, &value) != napi_ok) return nullptr;
  return value;
}

void delete_reference(napi_env env, napi_ref& ref) {
  if (ref) napi_delete_reference(env, ref);
  ref = nullptr;
}

// Hands a callback's exception to the host as an uncaught one, as a throwing event listener's
// would be: the 'uncaughtException' handlers see it, and without one the process ends with it.
void report_thrown(napi_env env) {
  bool thrown = false;
  if (napi_is_exception_pending(env, &thrown) != napi_ok || !thrown) return;
  napi_value error;
  if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_fatal_exception(env, error);
}

// Calls map[method](args...).
bool call_map_method(napi_env env, napi_value map, const char* method, std::span<napi_value> args) {
  napi_value function;
  napi_value ignored;
  return napi_get_named_property(env, map, method, &function) == napi_ok &&
         napi_call_function(env, map, function, args.size(), args.data(), &ignored) == napi_ok;
}

void call_js(napi_env env, napi_value /*js_callback*/, void* context, void* /*data*/) {
  // No environment: the function is being torn down with a call still queued.
  if (env) static_cast<State*>(context)->deliver(env);
}

void finalize_function(napi_env /*env*/, void* data, void* /*hint*/) {
  const std::unique_ptr<std::shared_ptr<State>> owner(static_cast<std::shared_ptr<State>*>(data));
  State& state = **owner;
  std::lock_guard lock(state.mutex);
  state.function = nullptr;
  state.keeps_alive = false;
}

}  // namespace

bool State::raise() {
  if (pending.exchange(true)) return false;
  std::lock_guard lock(mutex);
  if (!function ||
      napi_call_threadsafe_function(function, nullptr, napi_tsfn_nonblocking) != napi_ok) {
    pending = false;
    return false;
  }
  return true;
}

void State::deliver(napi_env call_env) {
  // Cleared before looking at the queue: a frame that lands after this look asks for a new call.
  pending = false;
  if (!client) return;
  const LoopPoller::Clock::time_point arrived = LoopPoller::Clock::now();
  // What the callback sends is queued by the time it returns, however it returns; a call queued
  // meanwhile keeps the worker looking until that one has been made too.
  struct Answered {
    State& state;
    ~Answered() {
      if (!state.pending && state.client) state.client->set_receiver_answering(false);
    }
  } answered{*this};
  const client::WebTransportClient::InboundState inbound = client->inbound_state();
  const napi_value callback_value = value_of(call_env, callback);
  const napi_value self_value = value_of(call_env, self);
  if (!callback_value || !self_value) return;
  const std::uint64_t called_generation = generation;
  std::array<napi_value, 1> args{};
  napi_value ignored;
  if (napi_get_boolean(call_env, inbound.ended, &args[0]) != napi_ok ||
      napi_call_function(call_env, self_value, callback_value, args.size(), args.data(),
                         &ignored) != napi_ok) {
    report_thrown(call_env);
  }
  // A callback set during the call gets an `ended` call of its own (set() asked for it).
  if (inbound.ended && generation == called_generation) {
    ended_told = true;
    update_keep_alive();
  }
  // One frame at a time is what a request and its answer bring, and the next soon follows; a
  // batch is a stream that keeps the loop busy anyway, which polling would only cut into
  // smaller batches.
  if (poller && !inbound.ended && inbound.frames_waiting <= kLargestBatchToPollAfter)
    poller->handled(arrived);
}

void State::update_keep_alive() {
  const bool wanted = callback != nullptr && !ended_told;
  napi_threadsafe_function current;
  {
    std::lock_guard lock(mutex);
    current = function;
  }
  if (!current || wanted == keeps_alive) return;
  const napi_status status = wanted ? napi_ref_threadsafe_function(env, current)
                                    : napi_unref_threadsafe_function(env, current);
  if (status == napi_ok) keeps_alive = wanted;
}

bool State::create_function() {
  napi_value name;
  if (napi_status status = napi_create_string_utf8(env, "torvane:frames", NAPI_AUTO_LENGTH, &name);
      status != napi_ok) {
    throw_error(env, status, "Failed to create the frames notification");
    return false;
  }
  auto owner = std::make_unique<std::shared_ptr<State>>(shared_from_this());
  napi_threadsafe_function created;
  // No JavaScript function of its own: call_js looks the callback up at the time of the call.
  // The owner keeps this state alive for call_js until the host finalizes the function.
  if (napi_status status =
          napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, owner.get(),
                                          finalize_function, this, call_js, &created);
      status != napi_ok) {
    throw_error(env, status, "Failed to create the frames notification");
    return false;
  }
  std::lock_guard lock(mutex);
  function = created;
  keeps_alive = true;  // a new function is referenced
  owner.release();
  return true;
}

bool State::install(napi_value self_value, napi_value callback_value) {
  const char* failure = "Failed to set the frames callback";
  napi_status status = napi_ok;
  if (!self) status = napi_create_reference(env, self_value, 0, &self);
  if (status == napi_ok && !holder) {
    napi_value global;
    napi_value weak_map_class;
    napi_value map;
    status = napi_get_global(env, &global);
    if (status == napi_ok)
      status = napi_get_named_property(env, global, "WeakMap", &weak_map_class);
    if (status == napi_ok) status = napi_new_instance(env, weak_map_class, 0, nullptr, &map);
    if (status == napi_ok) status = napi_create_reference(env, map, 1, &holder);
  }
  if (status != napi_ok) {
    throw_error(env, status, failure);
    return false;
  }
  std::array<napi_value, 2> entry{self_value, callback_value};
  if (!call_map_method(env, value_of(env, holder), "set", entry)) {
    throw_error(env, napi_generic_failure, failure);
    return false;
  }
  delete_reference(env, callback);
  if (status = napi_create_reference(env, callback_value, 0, &callback); status != napi_ok) {
    throw_error(env, status, failure);
    return false;
  }
  if (!function && !create_function()) return false;
  ++generation;
  ended_told = false;
  update_keep_alive();
  return true;
}

bool State::remove() {
  if (holder && self) {
    const napi_value self_value = value_of(env, self);
    const napi_value map = value_of(env, holder);
    if (self_value && map) {
      std::array<napi_value, 1> key{self_value};
      if (!call_map_method(env, map, "delete", key)) {
        throw_error(env, napi_generic_failure, "Failed to remove the frames callback");
        return false;
      }
    }
  }
  delete_reference(env, callback);
  ++generation;
  client->set_inbound_notifier(nullptr);
  client->set_receiver_answering(false);
  update_keep_alive();
  return true;
}

FrameNotification::FrameNotification(client::WebTransportClient& client)
    : state_(std::make_shared<State>(client)) {}

FrameNotification::~FrameNotification() {
  State& state = *state_;
  // With the notifier gone no worker call is under way or will come, so the function can go.
  if (state.client) {
    state.client->set_inbound_notifier(nullptr);
    state.client->set_receiver_answering(false);
  }
  state.client = nullptr;
  state.poller = nullptr;
  poller_.reset();
  napi_threadsafe_function current;
  {
    std::lock_guard lock(state.mutex);
    current = std::exchange(state.function, nullptr);
  }
  if (current) napi_release_threadsafe_function(current, napi_tsfn_abort);
  if (state.env) {
    delete_reference(state.env, state.callback);
    delete_reference(state.env, state.self);
    delete_reference(state.env, state.holder);
  }
}

bool FrameNotification::set(napi_env env, napi_value self, napi_value callback) {
  State& state = *state_;
  if (!state.env) state.env = env;
  napi_valuetype type;
  if (napi_status status = napi_typeof(env, callback, &type); status != napi_ok) {
    throw_error(env, status, "Failed to read the frames callback");
    return false;
  }
  if (type == napi_null || type == napi_undefined) return state.remove();
  if (type != napi_function) {
    throw_error(env, napi_function_expected, "The frames callback must be a function or null");
    return false;
  }
  if (!state.install(self, callback)) return false;
  if (!poller_) {
    poller_ = LoopPoller::open(env, state.client->busy_poll_longest(), state.pending);
    state.poller = poller_.get();
  }
  // A call queued tells the worker that an answer may follow (see answer_window.hpp). The client
  // outlives the notifier: the destructor removes it first.
  client::WebTransportClient* const client = state.client;
  const auto notify = [shared = state_, client] {
    if (shared->raise()) client->set_receiver_answering(true);
  };
  client->set_inbound_notifier(notify);
  // Frames that came before the callback was set, or an end that already happened, are news too.
  const client::WebTransportClient::InboundState inbound = client->inbound_state();
  if (inbound.frames_waiting > 0 || inbound.ended) notify();
  return true;
}

}  // namespace torvane::napi
