// The stand-in network factory; goes away with network_factory_interim.cpp.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "worker_harness.hpp"

namespace torvane::session::fake {
namespace {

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
        if (failure) std::rethrow_exception(failure);
      });
  io.run();
  return error;
}

TEST(InterimNetworkFactory, RejectsAnInvalidUrlWithItsText) {
  EXPECT_EQ(connect_error("http://relay/"), "invalid URL http://relay/: scheme must be https");
}

TEST(InterimNetworkFactory, RefusesEveryValidUrl) {
  EXPECT_EQ(connect_error("https://127.0.0.1:4433/"), "WebTransport transport not available yet");
}

using DefaultFactoryTest = WorkerTest;

TEST_F(DefaultFactoryTest, WorkerWithoutAFactoryUsesTheNetworkOne) {
  WorkerArgs args;
  args.outbound = std::move(outbound.receiver);
  args.inbound = std::move(inbound.sender);
  args.url = "https://127.0.0.1:4433/";
  args.shared = shared;
  args.timing = fast_timing();
  ASSERT_TRUE(start_session_worker(std::move(args)).ok());
  ASSERT_TRUE(eventually([] {
    return LogCapture::instance().count(
               "[WebTransport] Connection failed: WebTransport transport not available yet") >= 2;
  }));
  shared->shutdown_requested = true;
  // Ended once the worker has released its queue ends.
  ASSERT_TRUE(wait_for_line("[WebTransport] Shutdown requested, exiting"));
}

}  // namespace
}  // namespace torvane::session::fake
