#pragma once

// The session workers running in this process, so that a host tearing down can stop them.
// Workers are detached and nothing waits for them in normal operation; but a worker still
// running while the process exits would use libraries whose globals are being destroyed. The
// host's exit paths (the end of a Node.js environment, process exit) stop the workers of that
// owner and wait a bounded time for them to release everything.

#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace torvane::session {

class WorkerRegistry {
 public:
  using Id = std::uint64_t;

  // The process-wide registry; it is never destroyed, so workers can use it until they end.
  static WorkerRegistry& instance();

  // Before the thread starts: the worker counts as running from here on.
  Id add(const void* owner);
  // The worker's event loop exists (true) or stop was already asked for (false: do not run).
  bool attach(Id id, asio::io_context& io);
  // The event loop is about to be destroyed: stop() must not touch it any more.
  void detach(Id id);
  // The worker has released everything.
  void remove(Id id);

  // Stops the workers of `owner` (every worker when null) and waits until they have ended or
  // the time is up. Returns the number still running.
  std::size_t stop(const void* owner, std::chrono::milliseconds timeout);

 private:
  struct Entry {
    const void* owner;
    asio::io_context* io = nullptr;
    bool stop_requested = false;
  };

  std::mutex mutex_;
  std::condition_variable ended_;
  std::unordered_map<Id, Entry> running_;
  Id next_id_ = 0;
};

}  // namespace torvane::session
