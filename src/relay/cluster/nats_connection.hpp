#pragma once

// One connection to the NATS cluster, owned: the library's options and connection handles
// freed in the right order, libnats' own reconnection (forever, to any server of the cluster,
// including servers it learns of), and its events handed to the caller.
//
// The event callbacks run on a thread of the library, never the caller's: they must be short
// and hand the event on (to an Asio loop by post).

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/cluster/nats_credentials.hpp"
#include "util/result.hpp"

namespace torvane::relay::cluster {

struct NatsSettings {
  std::vector<std::string> urls;  // nats://HOST:PORT or tls://HOST:PORT
  NatsCredentials credentials;
  std::optional<std::string> ca_file;  // for tls://; without it, the system's trust store
  std::string name;                    // the connection's name, shown by the server
  std::chrono::milliseconds reconnect_wait{250};
};

struct NatsEvents {
  std::function<void()> disconnected;
  std::function<void()> reconnected;
  std::function<void(std::string)> error;  // asynchronous errors, slow consumers aside
  std::function<void()> slow_consumer;
};

class NatsConnection {
 public:
  // Returns at once even when no server answers yet: the connection keeps trying, and
  // `connected()` says when it is up.
  static Result<std::unique_ptr<NatsConnection>> connect(const NatsSettings& settings,
                                                         NatsEvents events);
  ~NatsConnection();
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;

  natsConnection* handle() const { return connection_; }
  bool connected() const { return connected_.load(std::memory_order_relaxed); }
  // The server connected to now, for logs; empty while disconnected.
  std::string server() const;

 private:
  NatsConnection() = default;
  static void on_disconnected(natsConnection*, void* closure);
  static void on_reconnected(natsConnection*, void* closure);
  static void on_connected(natsConnection*, void* closure);
  static void on_closed(natsConnection*, void* closure);
  static void on_error(natsConnection*, natsSubscription*, natsStatus, void* closure);

  NatsEvents events_;
  natsOptions* options_ = nullptr;
  natsConnection* connection_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closing_{false};
  std::mutex closed_mutex_;
  std::condition_variable closed_signal_;
  bool closed_ = false;
};

// The text of a failed libnats call: the status and the library's last error of this thread.
std::string nats_error_text(natsStatus status);

}  // namespace torvane::relay::cluster
