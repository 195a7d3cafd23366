/*
 * Tracks running workers in a map under one mutex, so that another thread can stop their event
 * loops and wait for their entries to go. A worker passes through add(), attach(), detach() and
 * remove() in that order. Because detach() needs the lock that stop() holds, a loop cannot be
 * destroyed while stop() is using its pointer.
 */
#include "session/worker_registry.hpp"

#include <algorithm>
#include <memory>

namespace torvane::session {

WorkerRegistry& WorkerRegistry::instance() {
  // Deliberately leaked: detached workers may still reach it while static objects are destroyed.
  static WorkerRegistry* const registry = std::make_unique<WorkerRegistry>().release();
  return *registry;
}

WorkerRegistry::Id WorkerRegistry::add(const void* owner) {
  std::lock_guard lock(mutex_);
  const Id id = next_id_++;
  running_.emplace(id, Entry{.owner = owner});
  return id;
}

bool WorkerRegistry::attach(Id id, asio::io_context& io) {
  std::lock_guard lock(mutex_);
  Entry& entry = running_.at(id);
  // A stop between add() and attach() found no loop to stop; the flag it left takes effect here.
  if (entry.stop_requested) return false;
  entry.io = &io;
  return true;
}

void WorkerRegistry::detach(Id id) {
  std::lock_guard lock(mutex_);
  running_.at(id).io = nullptr;
}

void WorkerRegistry::remove(Id id) {
  {
    std::lock_guard lock(mutex_);
    running_.erase(id);
  }
  ended_.notify_all();
}

std::size_t WorkerRegistry::stop(const void* owner, std::chrono::milliseconds timeout) {
  const auto belongs = [owner](const auto& item) {
    return owner == nullptr || item.second.owner == owner;
  };
  std::unique_lock lock(mutex_);
  for (auto& item : running_) {
    if (!belongs(item)) continue;
    item.second.stop_requested = true;
    if (item.second.io != nullptr) item.second.io->stop();
  }
  const auto remaining = [&] {
    return static_cast<std::size_t>(std::count_if(running_.begin(), running_.end(), belongs));
  };
  // The wait releases the mutex, without which no worker could detach or remove itself.
  ended_.wait_for(lock, timeout, [&] { return remaining() == 0; });
  return remaining();
}

}  // namespace torvane::session
