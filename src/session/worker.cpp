#include "session/worker.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <system_error>
#include <thread>

#include "session/session_task.hpp"
#include "session/worker_registry.hpp"
#include "util/busy_poll.hpp"
#include "util/log.hpp"

namespace torvane::session {

namespace {

void log_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::error("[WebTransport] Session worker failed: {}", e.what());
  } catch (...) {
    log::error("[WebTransport] Session worker failed");
  }
}

// The thread body: its own event loop, the task run to its end on this thread, then everything
// released. Nothing thrown here may leave the thread.
void run_worker(WorkerRegistry::Id id, WorkerArgs args) noexcept {
  WorkerRegistry& registry = WorkerRegistry::instance();
  try {
    asio::io_context io(1);
    // Declared after the loop, so it runs first: the registry never points at a destroyed loop,
    // also when an exception unwinds from io.run().
    struct DetachOnExit {
      WorkerRegistry& registry;
      WorkerRegistry::Id id;
      ~DetachOnExit() { registry.detach(id); }
    } detach_on_exit{registry, id};
    if (registry.attach(id, io)) {
      const std::chrono::microseconds busy_poll = args.timing.busy_poll_longest;
      asio::co_spawn(io, run_session_task(std::move(args)), [&io](std::exception_ptr failure) {
        // Work the transport may have left behind must not keep the thread alive.
        io.stop();
        if (failure) log_failure(failure);
      });
      run_busy_polling(io, busy_poll);
    }
    // A stopped loop still holds the suspended task; destroying the loop releases it.
  } catch (...) {
    log_failure(std::current_exception());
  }
  registry.remove(id);
}

}  // namespace

Result<void> start_session_worker(WorkerArgs args) {
  WorkerRegistry& registry = WorkerRegistry::instance();
  const WorkerRegistry::Id id = registry.add(args.owner);
  try {
    std::thread(run_worker, id, std::move(args)).detach();
    return {};
  } catch (const std::system_error& e) {
    registry.remove(id);
    return Error{fmt::format("cannot start the session worker: {}", e.what())};
  }
}

std::size_t stop_session_workers(const void* owner, std::chrono::milliseconds timeout) {
  return WorkerRegistry::instance().stop(owner, timeout);
}

}  // namespace torvane::session
