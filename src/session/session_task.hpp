#pragma once

// The SessionTask: checks the certificate hash once, then connects, runs a session, waits and
// reconnects until a shutdown request or a released client ends it. Whatever way it ends, it
// clears `connected` and `registered` and releases everything it was given.

#include <asio/awaitable.hpp>

#include "session/worker.hpp"

namespace torvane::session {

asio::awaitable<void> run_session_task(WorkerArgs args);

}  // namespace torvane::session
