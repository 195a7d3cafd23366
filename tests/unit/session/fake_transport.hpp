#pragma once

// An in-memory network for the session tests. The test scripts what each connect does, plays the
// relay's side of every established session (delivers datagrams, ends the session, refuses
// sends) and looks at what the client sent. Every change is announced through changes(), so a
// test waits on a condition with a deadline instead of sleeping.

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transport/transport.hpp"

namespace torvane::session::fake {

using transport::Datagram;
using Clock = std::chrono::steady_clock;

// Wakes every waiter whenever something a test may wait for has happened.
class Changes {
 public:
  void notify();
  // True as soon as the condition holds; false when it still does not after the timeout.
  bool wait_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

Changes& changes();

// The relay's end of one session. Made by FakeNetwork::accept_next_connect before the client
// connects; the Connection handed to the client works on it.
class FakeLink {
 public:
  // What the relay does.
  void deliver(Datagram datagram);
  void fail(std::string text);  // the session's error, handed out after the queued datagrams
  void refuse_sends(std::string text);                   // every later send fails
  void refuse_once(Datagram payload, std::string text);  // the next send of exactly these bytes
  // Runs on the client's worker after every accepted send, outside the link's lock.
  void after_each_send(std::function<void()> hook);
  // The room the connection reports (unlimited unless limited): each send takes one, a send
  // beyond it is dropped and counted, as the real connection's full queue would.
  void limit_room(std::size_t room);
  void grant_room(std::size_t more);  // and wakes a sender waiting for room

  // What the client did.
  std::vector<Datagram> sent() const;  // accepted, in order
  // How many sent() holds, without copying them: a wait on every send of a long drain would
  // otherwise copy the whole list each time.
  std::size_t sent_count() const;
  std::vector<Clock::time_point> send_times() const;
  std::vector<Datagram> refused() const;  // every send attempt that failed, in order
  // For each send of a buffer with headroom (send_datagram(Datagram, headroom)), in order: the
  // headroom and the buffer's capacity.
  struct BufferShape {
    std::size_t headroom;
    std::size_t capacity;
    std::size_t size;
  };
  std::vector<BufferShape> buffer_shapes() const;
  std::size_t pending() const;  // delivered but not yet taken
  bool released() const;        // the client released its Connection
  std::optional<Clock::time_point> released_at() const;
  std::size_t dropped_beyond_room() const;
  std::size_t room() const;  // what the connection reports now

  // Used by the Connection.
  void attach(asio::any_io_executor executor, std::weak_ptr<asio::steady_timer> received_wake,
              std::weak_ptr<asio::steady_timer> room_wake);
  void detach();
  Result<void> accept_send(std::span<const std::uint8_t> payload);
  Result<void> accept_send(const Datagram& buffer, std::size_t headroom);
  bool has_received() const;
  void set_bell(std::function<void()> bell);
  Result<Datagram> take_received();

 private:
  void wake_locked();

  mutable std::mutex mutex_;
  std::deque<Datagram> incoming_;
  std::optional<std::string> error_;
  std::optional<std::string> refuse_all_;
  std::vector<std::pair<Datagram, std::string>> refuse_once_;
  std::vector<Datagram> sent_;
  std::vector<Clock::time_point> send_times_;
  std::vector<Datagram> refused_;
  std::vector<BufferShape> buffer_shapes_;
  std::function<void()> after_each_send_;
  std::optional<asio::any_io_executor> executor_;
  std::weak_ptr<asio::steady_timer> wake_;
  std::weak_ptr<asio::steady_timer> room_wake_;
  std::function<void()> bell_;  // rung on the loop, beside the timers
  std::optional<std::size_t> room_;
  std::size_t dropped_beyond_room_ = 0;
  std::optional<Clock::time_point> released_at_;
};

inline constexpr const char* kUnscriptedConnectError = "no relay answers";

// A Control datagram carrying the text.
inline Datagram control_datagram(std::string_view text) {
  Datagram datagram(text.size() + 1, 0x00);
  std::copy(text.begin(), text.end(), datagram.begin() + 1);
  return datagram;
}

class FakeNetwork : public std::enable_shared_from_this<FakeNetwork> {
 public:
  static std::shared_ptr<FakeNetwork> create();

  // The factory to hand to the task. Its release is reported (factory_released), which tells that
  // the task has released everything it held.
  std::shared_ptr<transport::EndpointFactory> factory();

  // Scripts, consumed in order. Connects beyond the script fail with kUnscriptedConnectError.
  void refuse_next_endpoint(std::string text);
  void fail_next_connect(std::string text);
  std::shared_ptr<FakeLink> accept_next_connect();

  std::size_t endpoint_count() const;  // create_endpoint calls
  std::vector<Clock::time_point> endpoint_times() const;
  std::vector<std::size_t> endpoints_alive_at_create() const;
  std::vector<transport::ClientConfig> configs() const;
  std::size_t connect_count() const;
  std::vector<std::string> connect_urls() const;
  std::vector<Clock::time_point> connect_times() const;
  bool factory_released() const;

  // Used by the fake factory and endpoints.
  Result<std::unique_ptr<transport::Endpoint>> create_endpoint(asio::any_io_executor executor,
                                                               const transport::ClientConfig&);
  std::variant<std::string, std::shared_ptr<FakeLink>> next_connect(const std::string& url);
  void endpoint_released();
  void mark_factory_released();

 private:
  FakeNetwork() = default;

  mutable std::mutex mutex_;
  std::deque<std::string> endpoint_failures_;
  std::deque<std::variant<std::string, std::shared_ptr<FakeLink>>> connect_script_;
  std::vector<Clock::time_point> endpoint_times_;
  std::vector<std::size_t> alive_at_create_;
  std::vector<transport::ClientConfig> configs_;
  std::vector<std::string> connect_urls_;
  std::vector<Clock::time_point> connect_times_;
  std::size_t endpoints_alive_ = 0;
  bool factory_released_ = false;
};

}  // namespace torvane::session::fake
