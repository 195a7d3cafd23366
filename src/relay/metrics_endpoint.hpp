#pragma once

// Serves the relay's metrics in the Prometheus text format at http://HOST:PORT/metrics, from an
// HTTP server with threads of its own. A scrape asks the relay's thread for a snapshot and waits
// for it, so the numbers are those of the moment and the relay's state is only ever read on its
// own thread. A relay loop that does not answer within a second (stopped, or stuck) gets an
// empty page rather than a page of old numbers.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "relay/metrics_snapshot.hpp"
#include "util/result.hpp"

namespace prometheus {
class Exposer;
}

namespace torvane::relay {

class MetricsEndpoint {
 public:
  // Called on the relay's executor for each scrape.
  using TakeSnapshot = std::function<MetricsSnapshot()>;

  // Port 0 picks a free one. An error says why the address cannot be served on.
  static Result<std::unique_ptr<MetricsEndpoint>> start(const asio::ip::tcp::endpoint& address,
                                                        asio::any_io_executor relay_executor,
                                                        TakeSnapshot take_snapshot);

  // Stops serving, once scrapes in progress have their answer. Destroy it while the relay's
  // executor still exists.
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  asio::ip::tcp::endpoint local_endpoint() const { return local_; }

  class Source;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  MetricsEndpoint(Key, std::shared_ptr<Source> source, std::unique_ptr<prometheus::Exposer> exposer,
                  asio::ip::tcp::endpoint local);

 private:
  // The server goes first, so that no scrape finds its source gone.
  std::shared_ptr<Source> source_;
  std::unique_ptr<prometheus::Exposer> exposer_;
  asio::ip::tcp::endpoint local_;
};

}  // namespace torvane::relay
