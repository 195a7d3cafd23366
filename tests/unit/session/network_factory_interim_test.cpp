// The stand-in network factory; goes away with network_factory_interim.cpp.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "session/session_task.hpp"
#include "worker_harness.hpp"

namespace torvane::session::fake {
namespace {

// Runs one connect to its end on the calling thread. io.run() returns only when the coroutine has
// finished, so its references to the locals here stay valid.
std::string connect_error(const std::string& url) {
  asio::io_context io;
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto factory = transport::make_network_endpoint_factory();
        auto endpoint = factory->create_endpoint(io.get_executor(), {});
        auto connection = co_await endpoint.value()->connect(url);
        error = connection.ok() ? "connected" : connection.error().text;
      },
      [](std::exception_ptr failure) {
        // Rethrown out of io.run(), so an exception in the coroutine fails the calling test
        // instead of vanishing.
        if (failure) std::rethrow_exception(failure);
      });
  io.run();
  return error;
}

TEST(InterimNetworkFactory, RejectsAnInvalidUrlWithItsText) {
  EXPECT_EQ(connect_error("http://relay/"), "invalid URL http://relay/: scheme must be https");
}

TEST(InterimNetworkFactory, RefusesEveryValidUrl) {
  // A well-formed https URL gets past the scheme check, so the error is the refusal itself and no
  // relay has to listen.
  EXPECT_EQ(connect_error("https://127.0.0.1:4433/"), "WebTransport transport not available yet");
}

// Run on a thread of the test's own, joined at the end, so nothing outlives the test.
TEST(DefaultFactory, TaskWithoutAFactoryUsesTheNetworkOne) {
  // Installs the capture before the worker thread can log, and drops lines of earlier tests that
  // would count towards the two below.
  LogCapture::instance().clear();
  const auto shared = std::make_shared<ClientShared>();
  auto outbound = make_channel();
  WorkerArgs args;
  args.outbound = std::move(outbound.receiver);
  args.url = "https://127.0.0.1:4433/";
  args.shared = shared;
  args.timing = fast_timing();

  asio::io_context io;
  asio::co_spawn(io, run_session_task(std::move(args)), asio::detached);
  std::thread worker([&io] { io.run(); });
  const bool refused = changes().wait_until([] {
    // A second failure shows that the task tried again after the first.
    return LogCapture::instance().count(
               "[WebTransport] Connection failed: WebTransport transport not available yet") >= 2;
  });
  // Set even when the wait timed out, and before any check, since join() returns only once the
  // task has ended.
  shared->shutdown_requested = true;
  worker.join();
  EXPECT_TRUE(refused) << LogCapture::instance().dump();
  // Read after the join, when the worker can add no more lines, so the last one is the task's
  // final word.
  EXPECT_EQ(LogCapture::instance().texts().back(), "[WebTransport] Shutdown requested, exiting");
}

}  // namespace
}  // namespace torvane::session::fake
