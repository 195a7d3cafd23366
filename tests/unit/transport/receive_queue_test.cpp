#include "transport/receive_queue.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace torvane::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

class ReceiveQueueTest : public ::testing::Test {
 protected:
  // Starts a wait; `finished` turns true when it completes.
  void start_wait(ReceiveQueue& queue, bool& finished, asio::cancellation_signal& signal) {
    asio::co_spawn(
        io_, queue.wait(),
        asio::bind_cancellation_slot(signal.slot(), [&finished](std::exception_ptr failure) {
          if (failure) std::rethrow_exception(failure);
          finished = true;
        }));
    poll();
  }

  // Runs what is ready; the loop may have run out of work before.
  void poll() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
};

TEST_F(ReceiveQueueTest, HandsOutDatagramsInOrderThenTheEnd) {
  ReceiveQueue queue(io_.get_executor());
  EXPECT_FALSE(queue.has_item());
  ASSERT_TRUE(queue.push(Bytes{1}));
  ASSERT_TRUE(queue.push(Bytes{2, 2}));
  queue.end(Error{"first reason"});
  queue.end(Error{"second reason"});
  EXPECT_FALSE(queue.push(Bytes{3}));  // nothing after the end
  EXPECT_EQ(queue.take().value(), Bytes{1});
  EXPECT_EQ(queue.take().value(), (Bytes{2, 2}));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(queue.has_item());
    EXPECT_EQ(queue.take().error().text, "first reason");
  }
}

// A batch hands out what arrived, oldest first and no more than asked; the end follows only once
// every datagram before it is out, in the same call as the last of them.
TEST_F(ReceiveQueueTest, BatchTakesInOrderAndEndsAfterTheLastDatagram) {
  ReceiveQueue queue(io_.get_executor());
  std::vector<Datagram> out;
  EXPECT_TRUE(queue.take_batch(10, out));  // nothing yet: no error, nothing taken
  EXPECT_TRUE(out.empty());
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(queue.push(Bytes{i}));
  queue.end(Error{"gone"});

  EXPECT_TRUE(queue.take_batch(3, out));
  EXPECT_EQ(out, (std::vector<Datagram>{{0}, {1}, {2}}));
  const Result<void> last = queue.take_batch(3, out);
  EXPECT_EQ(out, (std::vector<Datagram>{{0}, {1}, {2}, {3}, {4}}));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text, "gone");
  EXPECT_FALSE(queue.take_batch(3, out));  // the end stays
  EXPECT_EQ(out.size(), 5u);
}

TEST_F(ReceiveQueueTest, DropsAndCountsBeyondEitherBound) {
  ReceiveQueue by_count(io_.get_executor(), ReceiveBounds{3, 1000});
  for (int i = 0; i < 5; ++i) (void)by_count.push(Bytes{static_cast<std::uint8_t>(i)});
  EXPECT_EQ(by_count.size(), 3u);
  EXPECT_EQ(by_count.dropped(), 2u);

  ReceiveQueue by_bytes(io_.get_executor(), ReceiveBounds{100, 10});
  EXPECT_TRUE(by_bytes.push(Bytes(6)));
  EXPECT_FALSE(by_bytes.push(Bytes(5)));
  EXPECT_TRUE(by_bytes.push(Bytes(4)));
  EXPECT_EQ(by_bytes.dropped(), 1u);
  // Taking makes room again.
  (void)by_bytes.take();
  EXPECT_TRUE(by_bytes.push(Bytes(5)));
}

// The hold: once past half of either bound, until drained to an eighth, told once per change.
TEST_F(ReceiveQueueTest, AsksForAHoldWhenHalfFullAndAReleaseWhenDrained) {
  ReceiveQueue queue(io_.get_executor(), ReceiveBounds{16, 1'000'000});
  std::vector<bool> told;
  queue.set_hold([&](bool held) { told.push_back(held); });
  for (std::uint8_t i = 0; i < 8; ++i) ASSERT_TRUE(queue.push(Bytes{i}));
  EXPECT_TRUE(told.empty());  // half full is not yet over half
  ASSERT_TRUE(queue.push(Bytes{8}));
  ASSERT_TRUE(queue.push(Bytes{9}));
  EXPECT_EQ(told, (std::vector<bool>{true}));

  std::vector<Datagram> out;
  ASSERT_TRUE(queue.take_batch(7, out));  // 3 left: more than an eighth (2)
  EXPECT_EQ(told, (std::vector<bool>{true}));
  (void)queue.take();
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  (void)queue.take();
  EXPECT_EQ(told.size(), 2u);

  ReceiveQueue by_bytes(io_.get_executor(), ReceiveBounds{1000, 100});
  bool held = false;
  by_bytes.set_hold([&](bool h) { held = h; });
  ASSERT_TRUE(by_bytes.push(Bytes(51)));
  EXPECT_TRUE(held);
  (void)by_bytes.take();
  EXPECT_FALSE(held);
}

TEST_F(ReceiveQueueTest, WaitSleepsUntilSomethingArrives) {
  ReceiveQueue queue(io_.get_executor());
  asio::cancellation_signal signal;
  bool finished = false;
  start_wait(queue, finished, signal);
  EXPECT_FALSE(finished);
  ASSERT_TRUE(queue.push(Bytes{7}));
  poll();
  EXPECT_TRUE(finished);

  // Already something there: completes at once.
  bool again = false;
  asio::cancellation_signal unused;
  start_wait(queue, again, unused);
  EXPECT_TRUE(again);
}

TEST_F(ReceiveQueueTest, WaitEndsWithTheSession) {
  ReceiveQueue queue(io_.get_executor());
  asio::cancellation_signal signal;
  bool finished = false;
  start_wait(queue, finished, signal);
  queue.end(Error{"over"});
  poll();
  EXPECT_TRUE(finished);
}

TEST_F(ReceiveQueueTest, CancelledWaitTakesNothingAndOthersStillWake) {
  ReceiveQueue queue(io_.get_executor());
  asio::cancellation_signal first_signal, second_signal;
  bool first = false, second = false;
  start_wait(queue, first, first_signal);
  start_wait(queue, second, second_signal);
  first_signal.emit(asio::cancellation_type::terminal);
  poll();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);  // the other wait sleeps on
  EXPECT_FALSE(queue.has_item());
  ASSERT_TRUE(queue.push(Bytes{9}));
  poll();
  EXPECT_TRUE(second);
  EXPECT_EQ(queue.take().value(), Bytes{9});
}

}  // namespace
}  // namespace torvane::transport
