// A host going away stops the workers it started, even one asleep in a long backoff wait, and
// leaves the workers of other hosts alone.

#include <gtest/gtest.h>

#include "worker_harness.hpp"

namespace torvane::session::fake {
namespace {

using namespace std::chrono_literals;

class WorkerRegistryTest : public WorkerTest {
 protected:
  WorkerRegistryTest() {
    timing.backoff_unit = 1h;  // the first failed connect leads to a two-hour wait
    owner = &host_;
  }
  int host_ = 0;
};

TEST_F(WorkerRegistryTest, StoppingTheOwnerEndsAWorkerInTheMiddleOfItsBackoffWait) {
  start();
  ASSERT_TRUE(
      wait_for_line(std::string("[WebTransport] Connection failed: ") + kUnscriptedConnectError));
  EXPECT_FALSE(ended());

  EXPECT_EQ(stop_session_workers(&host_, 5s), 0u);
  EXPECT_TRUE(ended());
  EXPECT_EQ(shared->connection_attempts, 1u);
  EXPECT_FALSE(shared->connected);
  // The task has released its end of the queue: what send would push is refused.
  EXPECT_EQ(outbound.sender.push({0x01}), PushResult::Disconnected);
}

TEST_F(WorkerRegistryTest, WorkersOfAnotherOwnerGoOn) {
  start();
  ASSERT_TRUE(
      wait_for_line(std::string("[WebTransport] Connection failed: ") + kUnscriptedConnectError));
  int other_host = 0;
  EXPECT_EQ(stop_session_workers(&other_host, 50ms), 0u);
  EXPECT_FALSE(ended());
  EXPECT_EQ(stop_session_workers(&host_, 5s), 0u);
  EXPECT_TRUE(ended());
}

}  // namespace
}  // namespace torvane::session::fake
