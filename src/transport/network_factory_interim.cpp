// Stands in for the WebTransport client until it is built: endpoints check the URL the way the
// real one will, then refuse to connect. The worker can run against it end to end meanwhile.

#include "transport/transport.hpp"
#include "util/url.hpp"

namespace torvane::transport {

namespace {

class InterimEndpoint final : public Endpoint {
 public:
  asio::awaitable<Result<std::unique_ptr<Connection>>> connect(std::string url) override {
    if (auto parsed = parse_relay_url(url); !parsed) co_return parsed.error();
    co_return Error{"WebTransport transport not available yet"};
  }
};

class InterimEndpointFactory final : public EndpointFactory {
 public:
  Result<std::unique_ptr<Endpoint>> create_endpoint(asio::any_io_executor,
                                                    const ClientConfig&) override {
    return std::unique_ptr<Endpoint>(std::make_unique<InterimEndpoint>());
  }
};

}  // namespace

std::shared_ptr<EndpointFactory> make_network_endpoint_factory() {
  return std::make_shared<InterimEndpointFactory>();
}

}  // namespace torvane::transport
