/*
 * Runs run_bridge on its own thread between a socket pair in place of the TAP device and a
 * FakePort in place of the relay client. What a test writes to guest_ is read by the bridge from
 * device_ and offered to port_.send(); what it puts in with port_.receive() wakes the bridge
 * through the notifier and comes out at guest_. A test starts the bridge, then collects its
 * outcome once, through stop() or finish(). The counters are read only after that, when the bridge
 * thread no longer writes them.
 */
#include "tap/tap_bridge.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "tap/file_descriptor.hpp"

namespace torvane::tap {
namespace {

using namespace std::chrono_literals;

// A client whose outbound queue takes `room` frames and whose inbound side the test fills.
class FakePort final : public FramePort {
 public:
  bool send(std::span<const std::uint8_t> frame) override {
    std::lock_guard lock(mutex_);
    // A refused frame is remembered, so a test can tell which frame the bridge is holding at the
    // moment.
    if (room_ == 0) {
      ++refusals_;
      last_refused_.assign(frame.begin(), frame.end());
      return false;
    }
    --room_;
    sent_.emplace_back(frame.begin(), frame.end());
    return true;
  }
  // Takes the whole queue at once. Since receive() notifies only when the queue was empty, a frame
  // left behind here would get no further wake-up.
  std::vector<Bytes> take_received() override {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> frames(received_.begin(), received_.end());
    received_.clear();
    return frames;
  }
  // receive() and end() call the notifier with the lock held, so once this has returned after
  // clearing it, no call is running or can start. For the same reason a notifier must not call
  // back into the port: the mutex is not recursive and would deadlock.
  void set_received_notifier(std::function<void()> notify) override {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
  }
  // Read without the lock, which is why ended_ is atomic.
  bool ended() const override { return ended_; }

  // Like the client's queue: the notifier fires when a frame lands in the empty queue.
  void receive(Bytes frame) {
    std::lock_guard lock(mutex_);
    const bool was_empty = received_.empty();
    received_.push_back(std::move(frame));
    if (was_empty && notify_) notify_();
  }
  void end() {
    std::lock_guard lock(mutex_);
    // Set before the notifier runs, so that a bridge woken by it already sees the end.
    ended_ = true;
    if (notify_) notify_();
  }
  void set_room(std::size_t room) {
    std::lock_guard lock(mutex_);
    room_ = room;
  }
  // Returns a copy, as the bridge thread may append while the test compares.
  std::vector<Bytes> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  Bytes last_refused() {
    std::lock_guard lock(mutex_);
    return last_refused_;
  }
  std::size_t refusals() {
    std::lock_guard lock(mutex_);
    return refusals_;
  }
  bool has_notifier() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(notify_);
  }

 private:
  std::mutex mutex_;
  // More than any test sends, so nothing is refused until set_room() lowers it.
  std::size_t room_ = 1'000'000;
  std::size_t refusals_ = 0;
  std::vector<Bytes> sent_;
  Bytes last_refused_;
  std::deque<Bytes> received_;
  std::function<void()> notify_;
  std::atomic<bool> ended_{false};
};

// Polls from the test's thread and gives up after ten seconds, so a condition that never comes
// true fails the test instead of hanging it.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts up from `first` and wraps after 255, so two frames of one size with different `first`
// differ in every byte.
Bytes frame_of(std::size_t size, std::uint8_t first) {
  Bytes frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(first + i);
  return frame;
}

// A datagram socket pair stands in for the TAP device: one frame per read and write.
class BridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    // SOCK_SEQPACKET keeps the frame boundaries and, being connected, also reports when the other
    // end is closed, which EndsWhenTheDeviceGoesAway needs.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    device_ = FileDescriptor(pair[0]);
    guest_ = FileDescriptor(pair[1]);
    // Only the bridge's end is non-blocking. The guest's end blocks, so guest_receives() waits for
    // a frame that is still on its way.
    ASSERT_EQ(::fcntl(device_.get(), F_SETFL, O_NONBLOCK), 0);
    stop_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(stop_.valid());
  }

  void start(BridgeTiming timing = {}) {
    // `timing` is captured by value because start() returns while the thread still needs it. The
    // rest is reached through the fixture.
    running_ = std::async(std::launch::async, [this, timing] {
      return run_bridge(device_.get(), stop_.get(), port_, timing, counters_, [this] {
        ++ticks_;
        return Result<void>{};
      });
    });
  }

  BridgeOutcome stop() {
    // An eventfd takes writes of exactly eight bytes and stays readable until its counter is read,
    // so a stop sent before the bridge looks is not lost.
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(stop_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    return finish();
  }

  BridgeOutcome finish() {
    EXPECT_EQ(running_.wait_for(10s), std::future_status::ready);
    // A future gives its value once, so a second stop() or finish() for the same run would throw.
    return running_.get();
  }

  void guest_sends(const Bytes& frame) {
    ASSERT_EQ(::write(guest_.get(), frame.data(), frame.size()),
              static_cast<ssize_t>(frame.size()));
  }

  Bytes guest_receives() {
    // Larger than any frame sent here; a packet socket cuts off what does not fit in the buffer.
    Bytes frame(70000);
    const ssize_t got = ::read(guest_.get(), frame.data(), frame.size());
    EXPECT_GE(got, 0);
    frame.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    return frame;
  }

  FileDescriptor device_, guest_, stop_;
  FakePort port_;
  BridgeCounters counters_;
  std::atomic<int> ticks_{0};
  // Declared last and so destroyed first: the future from std::async waits for the bridge thread,
  // which still uses the members above.
  std::future<BridgeOutcome> running_;
};

TEST_F(BridgeTest, CarriesFramesBothWaysUnchangedAndInOrder) {
  start();
  const std::vector<Bytes> outgoing{frame_of(60, 1), frame_of(1514, 2), frame_of(9018, 3)};
  for (const Bytes& frame : outgoing) guest_sends(frame);
  ASSERT_TRUE(eventually([&] { return port_.sent().size() == outgoing.size(); }));
  EXPECT_EQ(port_.sent(), outgoing);

  const std::vector<Bytes> incoming{frame_of(42, 7), frame_of(1514, 8)};
  for (const Bytes& frame : incoming) port_.receive(frame);
  for (const Bytes& frame : incoming) EXPECT_EQ(guest_receives(), frame);

  EXPECT_EQ(stop().end, BridgeEnd::Stopped);
  EXPECT_EQ(counters_.frames_to_relay, outgoing.size());
  EXPECT_EQ(counters_.frames_from_relay, incoming.size());
  EXPECT_FALSE(port_.has_notifier());  // removed before the loop returned
}

TEST_F(BridgeTest, FramesWaitingBeforeTheStartAreDelivered) {
  port_.receive(frame_of(100, 5));  // no notifier yet: its edge is gone
  start();
  EXPECT_EQ(guest_receives(), frame_of(100, 5));
  EXPECT_EQ(stop().end, BridgeEnd::Stopped);
}

TEST_F(BridgeTest, AFullQueueHoldsTheFrameAndStopsReadingUntilThereIsRoom) {
  port_.set_room(0);
  // Giving up is set far beyond the test's length, so a dropped frame here could not be blamed on
  // the timing.
  start({.retry = 1ms, .give_up = 10s, .tick = 250ms});
  guest_sends(frame_of(100, 1));
  guest_sends(frame_of(100, 2));
  ASSERT_TRUE(eventually([&] { return port_.refusals() >= 5; }));  // offered again, not dropped
  port_.set_room(10);
  ASSERT_TRUE(eventually([&] { return port_.sent().size() == 2; }));
  EXPECT_EQ(port_.sent(), (std::vector<Bytes>{frame_of(100, 1), frame_of(100, 2)}));
  EXPECT_EQ(stop().end, BridgeEnd::Stopped);
  EXPECT_EQ(counters_.dropped_stale, 0u);
  // Of the five or more refusals the first is the original offer, which leaves at least four
  // retries.
  EXPECT_GE(counters_.send_retries, 4u);
}

TEST_F(BridgeTest, AFrameRefusedPastTheGiveUpTimeIsDroppedAndCounted) {
  port_.set_room(0);
  start({.retry = 1ms, .give_up = 20ms, .tick = 250ms});
  guest_sends(frame_of(100, 1));
  guest_sends(frame_of(100, 2));
  // The second frame is offered only once the first has been given up.
  ASSERT_TRUE(eventually([&] { return port_.last_refused() == frame_of(100, 2); }));
  port_.set_room(10);
  guest_sends(frame_of(100, 3));  // the link is back: the next frame goes
  ASSERT_TRUE(eventually([&] {
    const auto sent = port_.sent();
    return !sent.empty() && sent.back() == frame_of(100, 3);
  }));
  EXPECT_EQ(stop().end, BridgeEnd::Stopped);
  for (const Bytes& frame : port_.sent()) EXPECT_NE(frame, frame_of(100, 1));
  // The second frame may be given up too or slip through once there is room, so the drops have
  // only a lower bound and the frames sent are compared with the counter.
  EXPECT_GE(counters_.dropped_stale, 1u);
  EXPECT_EQ(counters_.frames_to_relay, port_.sent().size());
}

TEST_F(BridgeTest, EndsWhenTheClientLetsGoAfterDeliveringWhatItHad) {
  start();
  port_.receive(frame_of(64, 9));
  port_.end();
  EXPECT_EQ(finish().end, BridgeEnd::ClientEnded);
  // The frame waits in the socket's buffer, so it can still be read after the bridge has ended.
  EXPECT_EQ(guest_receives(), frame_of(64, 9));
}

TEST_F(BridgeTest, EndsWhenTheDeviceGoesAway) {
  start();
  // Giving up the guest's descriptor makes the device's end report a hang-up, as if the interface
  // had been removed.
  guest_ = FileDescriptor();
  const BridgeOutcome outcome = finish();
  EXPECT_EQ(outcome.end, BridgeEnd::DeviceFailed);
  EXPECT_FALSE(outcome.detail.empty());
}

TEST_F(BridgeTest, TicksWhileIdleAndAFailedTickEndsTheBridge) {
  // start() has a tick that always succeeds, so this test launches the bridge with its own.
  running_ = std::async(std::launch::async, [this] {
    return run_bridge(device_.get(), stop_.get(), port_, {.tick = 5ms}, counters_,
                      [this]() -> Result<void> {
                        // Ticks one and two succeed and the third fails; a count of exactly 3 at
                        // the end shows that none follows a failure.
                        if (++ticks_ < 3) return {};
                        return Error{"the address could not be set"};
                      });
  });
  const BridgeOutcome outcome = finish();
  EXPECT_EQ(outcome.end, BridgeEnd::TickFailed);
  EXPECT_EQ(outcome.detail, "the address could not be set");
  EXPECT_EQ(ticks_, 3);
}

}  // namespace
}  // namespace torvane::tap
