#pragma once

// A stand-in for the network: an endpoint factory whose connections always succeed at once and
// record what the session sends. The test thread reads the record and hands datagrams to the
// session as if the relay had sent them.

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/transport.hpp"

namespace torvane::testing_support {

using transport::Datagram;

struct FakeRelayState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Datagram> sent;       // by the session, in order
  std::deque<Datagram> to_deliver;  // to the session
  std::function<void()> wake;       // set while a connection lives
  int endpoints_created = 0;
  int connects = 0;
};

class FakeConnection : public transport::Connection {
 public:
  FakeConnection(asio::any_io_executor executor, std::shared_ptr<FakeRelayState> state)
      : state_(std::move(state)), timer_(std::make_shared<asio::steady_timer>(executor)) {
    std::lock_guard lock(state_->mutex);
    state_->wake = [executor, timer = std::weak_ptr<asio::steady_timer>(timer_),
                    bell = std::weak_ptr<std::function<void()>>(bell_)] {
      asio::post(executor, [timer, bell] {
        if (auto t = timer.lock()) t->cancel();
        if (auto b = bell.lock(); b && *b) (*b)();
      });
    };
  }
  ~FakeConnection() override {
    std::lock_guard lock(state_->mutex);
    state_->wake = nullptr;
  }

  Result<void> send_datagram(std::span<const std::uint8_t> payload) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->sent.emplace_back(payload.begin(), payload.end());
    }
    state_->changed.notify_all();
    return {};
  }

  void set_change_bell(std::function<void()> bell) override { *bell_ = std::move(bell); }

  bool has_received() const override {
    std::lock_guard lock(state_->mutex);
    return !state_->to_deliver.empty();
  }

  asio::awaitable<void> wait_received() override {
    while (!has_received()) {
      timer_->expires_at(asio::steady_timer::time_point::max());
      std::error_code ec;
      co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Aborted without a datagram: the waiter was abandoned by its caller.
      if (ec == asio::error::operation_aborted && !has_received()) co_return;
    }
  }

  Result<Datagram> take_received() override {
    std::lock_guard lock(state_->mutex);
    if (state_->to_deliver.empty()) return Error{"nothing received"};
    Datagram d = std::move(state_->to_deliver.front());
    state_->to_deliver.pop_front();
    return d;
  }

 private:
  std::shared_ptr<FakeRelayState> state_;
  std::shared_ptr<asio::steady_timer> timer_;
  // Rung on the loop beside the timer, so only touched there.
  std::shared_ptr<std::function<void()>> bell_ = std::make_shared<std::function<void()>>();
};

class FakeEndpoint : public transport::Endpoint {
 public:
  FakeEndpoint(asio::any_io_executor executor, std::shared_ptr<FakeRelayState> state)
      : executor_(std::move(executor)), state_(std::move(state)) {}
  asio::awaitable<Result<std::unique_ptr<transport::Connection>>> connect(std::string) override {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->connects;
    }
    co_return std::unique_ptr<transport::Connection>(
        std::make_unique<FakeConnection>(executor_, state_));
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<FakeRelayState> state_;
};

class FakeRelay : public transport::EndpointFactory {
 public:
  Result<std::unique_ptr<transport::Endpoint>> create_endpoint(
      asio::any_io_executor executor, const transport::ClientConfig&) override {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->endpoints_created;
    }
    return std::unique_ptr<transport::Endpoint>(std::make_unique<FakeEndpoint>(executor, state_));
  }

  // Waits (up to a generous deadline) until the session has sent its Register message, which
  // it does first on every connection; true when it has.
  bool wait_for_register() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return !state_->sent.empty() && state_->sent[0].size() > 1 && state_->sent[0][0] == 0x00;
    });
  }

  // Waits until the session has sent `count` datagrams other than control messages (Register,
  // Heartbeat); returns those sent so far, in order.
  std::vector<Datagram> wait_for_data(std::size_t count) {
    std::unique_lock lock(state_->mutex);
    std::vector<Datagram> data;
    state_->changed.wait_for(lock, std::chrono::seconds(10), [&] {
      data.clear();
      for (const Datagram& d : state_->sent) {
        if (!d.empty() && d[0] != 0x00) data.push_back(d);
      }
      return data.size() >= count;
    });
    return data;
  }

  void deliver(Datagram datagram) {
    std::function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->to_deliver.push_back(std::move(datagram));
      wake = state_->wake;
    }
    if (wake) wake();
  }

  int endpoints_created() const {
    std::lock_guard lock(state_->mutex);
    return state_->endpoints_created;
  }

 private:
  std::shared_ptr<FakeRelayState> state_ = std::make_shared<FakeRelayState>();
};

}  // namespace torvane::testing_support
