#pragma once

// Hands messages to NATS from a thread of its own, so that the relay's loop never waits on a
// publish (one can block for many milliseconds when the socket is busy). The queue between them
// is bounded in messages and bytes: a message that finds it full, or that finds NATS not
// connected, is dropped and counted, never kept for later, since a stale frame is worth less
// than a lost one.

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace torvane::relay::cluster {

class NatsConnection;

struct PublisherLimits {
  std::size_t max_messages = 4096;
  std::size_t max_bytes = 8 * 1024 * 1024;
};

struct PublisherCounts {
  std::uint64_t published = 0;
  std::uint64_t bytes = 0;
  std::uint64_t queue_full = 0;
  std::uint64_t disconnected = 0;
  std::uint64_t failed = 0;
};

class MessagePublisher {
 public:
  using Subject = std::shared_ptr<const std::string>;

  MessagePublisher(const NatsConnection& connection, PublisherLimits limits = {});
  ~MessagePublisher();
  MessagePublisher(const MessagePublisher&) = delete;
  MessagePublisher& operator=(const MessagePublisher&) = delete;

  // Copies the message into the queue; false when it was dropped instead.
  bool publish(Subject subject, std::span<const std::uint8_t> data);

  PublisherCounts counts() const;

 private:
  struct Message {
    Subject subject;
    std::vector<std::uint8_t> data;
  };

  void run();

  const NatsConnection& connection_;
  PublisherLimits limits_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Message> queue_;
  std::size_t queued_bytes_ = 0;
  bool stopping_ = false;
  std::atomic<std::uint64_t> published_{0}, bytes_{0}, queue_full_{0}, disconnected_{0}, failed_{0};
  std::thread thread_;
};

}  // namespace torvane::relay::cluster
