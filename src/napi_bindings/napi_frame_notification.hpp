#pragma once

// onFrames: tells JavaScript that frames are waiting instead of making it poll. The worker calls
// in through a thread-safe function when the InboundQueue goes from empty to non-empty, and once
// more when it has let go of the queue (the callback's `ended` argument); at most one call is
// pending however many frames arrive, so a flood costs one call per batch. The callback takes the
// frames itself with recvAll(); frames wait in the queue as before when it is slow or absent.
// From the moment a call is queued until the callback has returned, the worker looks out for what
// the callback sends in answer rather than sleeping (session/answer_window.hpp), so an answer
// goes out without a wake-up of the worker. After a call that brought a single frame, the
// JavaScript thread's own loop polls for a moment before it sleeps (napi_loop_poller.hpp), so
// that the next notification finds it awake as well.
//
// While a callback is set the process stays alive, like a listening socket, until the callback is
// removed, the `ended` call has been made (shutdown() leads there within the worker's next
// turn), or the client is garbage-collected. The callback is held only through the client
// object, so a callback that refers to its client does not keep an unreachable client alive.
//
// A callback that throws is reported as an uncaught exception (process 'uncaughtException');
// the worker goes on, and so do later notifications when the process does.

#include <node_api.h>

#include <memory>

#include "client/client_handle.hpp"

namespace torvane::napi {

class LoopPoller;

class FrameNotification {
 public:
  // The client must outlive this object.
  explicit FrameNotification(client::WebTransportClient& client);
  // On the JavaScript thread: detaches from the queue and releases the thread-safe function.
  ~FrameNotification();

  FrameNotification(const FrameNotification&) = delete;
  FrameNotification& operator=(const FrameNotification&) = delete;

  // onFrames(callback) with `self` the client object: a function sets it, null or undefined
  // removes it. Returns false after throwing.
  bool set(napi_env env, napi_value self, napi_value callback);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopPoller> poller_;  // made with the first callback, on its thread
};

}  // namespace torvane::napi
