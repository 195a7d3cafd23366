#pragma once

// Runs the real session worker against the fake network with fast timings: one backoff second is
// a millisecond. The fixture plays the client handle: it keeps the JavaScript ends of both
// queues and the shared cells, and makes sure every worker has ended before the next test.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "fake_transport.hpp"
#include "log_capture.hpp"
#include "session/worker.hpp"
#include "util/channel.hpp"
#include "util/datagram_ring.hpp"

namespace torvane::session::fake {

using namespace std::chrono_literals;

inline constexpr const char* kRelayUrl = "https://relay.test:4433/wt";

inline Timing fast_timing() {
  Timing timing;
  timing.backoff_unit = 1ms;
  timing.heartbeat_period = 15ms;
  // Off unless a test is about them: most tests look at exactly what a session sent, and a
  // scheduler's pause must not make a queued vector stale.
  timing.register_retry_first = 1h;
  timing.register_retry_longest = 1h;
  timing.outbound_max_age = 1h;
  return timing;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { log().clear(); }

  void TearDown() override {
    if (started_ && !ended()) {
      shared->request_shutdown();
      EXPECT_TRUE(wait_until_ended()) << "the worker did not end after shutdown";
    }
    if (HasFailure()) std::cerr << "log lines:\n" << log().dump();
  }

  // Starts the worker; the fixture keeps the JavaScript ends of the queues.
  void start(std::optional<std::string> cert_hash = std::nullopt, std::string url = kRelayUrl) {
    WorkerArgs args;
    args.outbound = std::move(outbound.receiver);
    args.outbound_headroom = outbound_headroom;
    args.inbound = std::move(inbound.sender);
    args.url = std::move(url);
    args.cert_hash = std::move(cert_hash);
    args.shared = shared;
    args.mac = mac;
    args.factory = network->factory();
    args.timing = timing;
    args.owner = owner;
    ASSERT_TRUE(start_session_worker(std::move(args)).ok());
    started_ = true;
  }

  static LogCapture& log() { return LogCapture::instance(); }

  static bool eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = 10s) {
    return changes().wait_until(condition, timeout);
  }

  static bool wait_for_line(const std::string& text, std::size_t times = 1) {
    return eventually([&] { return log().count(text) >= times; });
  }

  // The task has released everything it was given: the factory goes last.
  bool ended() const { return network->factory_released(); }
  bool wait_until_ended() {
    return eventually([this] { return ended(); });
  }

  // Delivers a marker datagram and waits until the session has handled it, so every datagram
  // delivered before it has been handled too.
  void sync(FakeLink& link) {
    link.deliver({kMarkerType});
    ++markers_;
    ASSERT_TRUE(wait_for_line(kMarkerLine, markers_)) << "the session did not take the marker";
  }
  static constexpr std::uint8_t kMarkerType = 238;
  static constexpr const char* kMarkerLine = "[WebTransport] Unknown message type: 238";

  bool wait_for_sent(const FakeLink& link, std::size_t count) {
    return eventually([&] { return link.sent_count() >= count; });
  }

  std::shared_ptr<FakeNetwork> network = FakeNetwork::create();
  std::shared_ptr<ClientShared> shared = std::make_shared<ClientShared>();
  // Deep enough for the tests that queue thousands before the session starts.
  DatagramRing outbound = make_datagram_ring({.max_items = 8192});
  std::size_t outbound_headroom = 0;
  Channel inbound = make_channel();
  MacAddress mac{0x52, 0x54, 0x0A, 0x0B, 0x0C, 0x0D};
  Timing timing = fast_timing();
  const void* owner = nullptr;

 private:
  bool started_ = false;
  std::size_t markers_ = 0;
};

}  // namespace torvane::session::fake
