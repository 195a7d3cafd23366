/*
 * Checks the HTTP endpoint for metrics through real loopback connections. The fixture runs an
 * io_context on its own thread to play the relay's loop. A request for /metrics makes the endpoint
 * run the snapshot callback on that loop, and the numbers it returns appear in the page. If the
 * loop has stopped, the page is still served, but without the relay's numbers.
 */
#include "relay/metrics_endpoint.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <optional>
#include <string>
#include <thread>

namespace torvane::relay {
namespace {

// Port 0 lets the system pick a free port, so runs do not collide; the tests read the real one
// from local_endpoint().
const asio::ip::tcp::endpoint kAnyLoopbackPort{asio::ip::make_address("127.0.0.1"), 0};

// One GET over a fresh connection, the whole answer as text; empty when none came within 5 s.
std::string http_get(const asio::ip::tcp::endpoint& server, const std::string& path) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.connect(server, ec);
  if (ec) return {};
  const timeval bound{5, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  std::string answer;
  char buffer[4096];
  // The request asks for the connection to be closed, so the end of the answer arrives as an
  // end-of-file error in ec, which stops the loop. The cap of 1000 reads ends it otherwise.
  for (int reads = 0; reads < 1000 && !ec; ++reads) {
    const std::size_t got = socket.read_some(asio::buffer(buffer), ec);
    answer.append(buffer, got);
  }
  return answer;
}

// The relay's loop on a thread of its own, as in the relay.
class MetricsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The endpoint goes first, while the loop whose executor it was given is still running.
    endpoint_.reset();
    stop_loop();
  }
  // One test calls this itself and TearDown calls it again; the joinable() check keeps the second
  // call from joining a finished thread.
  void stop_loop() {
    work_.reset();
    io_.stop();
    if (loop_.joinable()) loop_.join();
  }
  void start() {
    auto started = MetricsEndpoint::start(kAnyLoopbackPort, io_.get_executor(), [this] {
      // Records which thread runs the callback, so that a test can compare it with the loop's
      // thread, or see that it never ran.
      snapshot_thread_ = std::this_thread::get_id();
      MetricsSnapshot snapshot;
      snapshot.counters.registrations = 42;
      snapshot.gauges.sessions = 7;
      return snapshot;
    });
    ASSERT_TRUE(started.ok()) << started.error().text;
    endpoint_ = std::move(started).value();
    ASSERT_NE(endpoint_->local_endpoint().port(), 0);
  }

  asio::io_context io_;
  // Keeps run() from returning at once while the loop has nothing to do. It is built from io_ and
  // so must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread loop_;
  std::optional<std::thread::id> snapshot_thread_;  // written on the loop, read after a scrape
  std::unique_ptr<MetricsEndpoint> endpoint_;
};

TEST_F(MetricsEndpointTest, AScrapeReadsTheSnapshotOnTheRelaysThread) {
  start();
  const std::string page = http_get(endpoint_->local_endpoint(), "/metrics");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  // The line breaks on both sides make this match a whole line, so a value such as 420 would not
  // pass.
  EXPECT_NE(page.find("\ntorvane_relay_registrations_total 42\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\ntorvane_relay_sessions 7\n"), std::string::npos) << page;
  ASSERT_TRUE(snapshot_thread_.has_value());
  EXPECT_EQ(*snapshot_thread_, loop_.get_id());
  EXPECT_TRUE(http_get(endpoint_->local_endpoint(), "/other").starts_with("HTTP/1.1 404"));
}

TEST_F(MetricsEndpointTest, WithoutARelayLoopToAnswerThePageHasNoRelayNumbers) {
  start();
  // The thread is joined here, so nothing can run the callback any more, yet the request below
  // must still be answered.
  stop_loop();
  const std::string page = http_get(endpoint_->local_endpoint(), "/metrics");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_EQ(page.find("torvane_relay_"), std::string::npos) << page;
  EXPECT_FALSE(snapshot_thread_.has_value());
}

TEST_F(MetricsEndpointTest, AnAddressInUseIsRefusedWithTheSystemsReason) {
  start();
  const auto taken = endpoint_->local_endpoint();
  // The first endpoint is still open and holds the port that the system picked.
  auto second = MetricsEndpoint::start(taken, io_.get_executor(), [] { return MetricsSnapshot{}; });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "cannot serve metrics on 127.0.0.1:" +
                                     std::to_string(taken.port()) + ": Address already in use");
}

}  // namespace
}  // namespace torvane::relay
