/*
 * Runs a bounded queue between callers and one worker thread that makes the blocking NATS publish
 * calls. Callers append under the mutex, and the worker takes the whole queue in one swap and
 * sends it unlocked, so a slow publish never holds up a caller. A message can still be lost after
 * it was accepted, and the atomic counters record which way each one went.
 */
#include "relay/cluster/message_publisher.hpp"

#include "relay/cluster/nats_connection.hpp"

namespace torvane::relay::cluster {

MessagePublisher::MessagePublisher(const NatsConnection& connection, PublisherLimits limits)
    : connection_(connection), limits_(limits), thread_([this] { run(); }) {}

MessagePublisher::~MessagePublisher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool MessagePublisher::publish(Subject subject, std::span<const std::uint8_t> data) {
  if (!connection_.connected()) {
    disconnected_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    // Only waiting messages count against the limits: the batch the worker has already taken is
    // outside both.
    if (queue_.size() >= limits_.max_messages || queued_bytes_ + data.size() > limits_.max_bytes) {
      queue_full_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    was_empty = queue_.empty();
    queue_.push_back({std::move(subject), {data.begin(), data.end()}});
    queued_bytes_ += data.size();
  }
  // The worker sleeps only on an empty queue, so later messages need no signal; one pushed while
  // it sends is seen when it tests the predicate again.
  if (was_empty) wake_.notify_one();
  return true;
}

void MessagePublisher::run() {
  std::deque<Message> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // What was queued before the stop still goes out: a relay's last words (its goodbye).
      if (queue_.empty()) return;
      batch.swap(queue_);
      queued_bytes_ = 0;
    }
    for (Message& message : batch) {
      // Checked again because the connection may have dropped since the message was queued.
      if (!connection_.connected()) {
        disconnected_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const natsStatus s =
          natsConnection_Publish(connection_.handle(), message.subject->c_str(),
                                 message.data.data(), static_cast<int>(message.data.size()));
      if (s == NATS_OK) {
        published_.fetch_add(1, std::memory_order_relaxed);
        bytes_.fetch_add(message.data.size(), std::memory_order_relaxed);
      } else {
        failed_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    batch.clear();
  }
}

PublisherCounts MessagePublisher::counts() const {
  return {published_.load(std::memory_order_relaxed), bytes_.load(std::memory_order_relaxed),
          queue_full_.load(std::memory_order_relaxed),
          disconnected_.load(std::memory_order_relaxed), failed_.load(std::memory_order_relaxed)};
}

}  // namespace torvane::relay::cluster
