#include "relay/metrics_endpoint.hpp"

#include <fmt/format.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "relay/metrics_table.hpp"

namespace torvane::relay {
namespace {

using namespace std::chrono_literals;

// How long a scrape waits for the relay's thread. The relay answers within microseconds when it
// runs; a scraper's own time-out is seconds.
constexpr auto kSnapshotWait = 1s;
// Threads answering scrapes: one scraper and a person with curl at once.
constexpr const char* kHttpThreads = "2";
// A client that has not sent its whole request by then is dropped, so that a few idle
// connections cannot hold every thread.
constexpr const char* kRequestTimeoutMs = "5000";
// HTTP/1.1 clients keep their connection for the next scrape unless told otherwise, and the
// server, if it would not keep it, closes it without saying so: the next scrape on it fails.
// Kept, it holds a thread, so only briefly.
constexpr const char* kKeepAliveTimeoutMs = "500";
// Knocks on the listener while it stops (see the destructor): more than its 2 s poll in all.
constexpr int kStopKnocks = 300;
constexpr auto kStopKnockPause = 10ms;

std::string host_port(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// The HTTP server's own refusal says only that it could not start; binding the address once
// ourselves first gives the system's reason (in use, not an address of this host, ...).
Result<void> check_bindable(const asio::ip::tcp::endpoint& address) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.open(address.protocol(), ec);
  // As the HTTP server does: a port whose last connections are in TIME_WAIT is free.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Error{fmt::format("cannot serve metrics on {}: {}", host_port(address), ec.message())};
  return {};
}

}  // namespace

class MetricsEndpoint::Source final : public prometheus::Collectable {
 public:
  Source(asio::any_io_executor executor, TakeSnapshot take)
      : executor_(std::move(executor)), take_(std::move(take)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    auto promise = std::make_shared<std::promise<MetricsSnapshot>>();
    auto future = promise->get_future();
    // The handler holds what it needs itself: a scrape that gave up may leave it queued.
    asio::post(executor_, [promise, take = take_] { promise->set_value(take()); });
    if (future.wait_for(kSnapshotWait) != std::future_status::ready) return {};
    try {
      return metric_families(future.get());
    } catch (const std::future_error&) {
      return {};  // the executor was destroyed with the handler unrun
    }
  }

 private:
  asio::any_io_executor executor_;
  TakeSnapshot take_;
};

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::start(
    const asio::ip::tcp::endpoint& address, asio::any_io_executor relay_executor,
    TakeSnapshot take_snapshot) {
  if (auto bindable = check_bindable(address); !bindable) return bindable.error();
  std::unique_ptr<prometheus::Exposer> exposer;
  try {
    exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", host_port(address), "num_threads", kHttpThreads,
                                 "request_timeout_ms", kRequestTimeoutMs, "enable_keep_alive",
                                 "yes", "keep_alive_timeout_ms", kKeepAliveTimeoutMs});
  } catch (const std::exception& e) {
    return Error{fmt::format("cannot serve metrics on {}: {}", host_port(address), e.what())};
  }
  const std::vector<int> ports = exposer->GetListeningPorts();
  if (ports.empty()) {
    return Error{fmt::format("cannot serve metrics on {}: no port listening", host_port(address))};
  }
  auto source = std::make_shared<Source>(std::move(relay_executor), std::move(take_snapshot));
  exposer->RegisterCollectable(source);
  const asio::ip::tcp::endpoint local(address.address(), static_cast<unsigned short>(ports[0]));
  return std::make_unique<MetricsEndpoint>(Key{}, std::move(source), std::move(exposer), local);
}

MetricsEndpoint::MetricsEndpoint(Key, std::shared_ptr<Source> source,
                                 std::unique_ptr<prometheus::Exposer> exposer,
                                 asio::ip::tcp::endpoint local)
    : source_(std::move(source)), exposer_(std::move(exposer)), local_(local) {}

// The HTTP server's listener looks at its stop flag between polls of its sockets, which wait up
// to 2 s, or at once when a connection arrives. Stopping it on a thread of its own while we knock
// until it is done ends it within milliseconds instead of holding up the relay's exit.
MetricsEndpoint::~MetricsEndpoint() {
  if (!exposer_) return;
  std::atomic<bool> stopped = false;
  std::thread stopping([this, &stopped] {
    exposer_.reset();
    stopped = true;
  });
  asio::ip::address knock_at = local_.address();
  if (knock_at.is_unspecified()) {
    knock_at = knock_at.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                : asio::ip::address(asio::ip::address_v4::loopback());
  }
  asio::io_context io;
  for (int knock = 0; knock < kStopKnocks && !stopped; ++knock) {
    asio::ip::tcp::socket socket(io);
    asio::error_code ignored;
    socket.connect({knock_at, local_.port()}, ignored);
    socket.close(ignored);
    std::this_thread::sleep_for(kStopKnockPause);
  }
  stopping.join();
}

}  // namespace torvane::relay
