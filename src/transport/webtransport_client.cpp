#include "transport/webtransport_client.hpp"

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transport/address_rotation.hpp"
#include "transport/quic/client.hpp"
#include "transport/webtransport_client_session.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace torvane::transport {

namespace {

// Datagrams waiting in the QUIC connection for the congestion window.
constexpr std::size_t kClientDatagramQueue = 256;

bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

std::string describe(std::span<const asio::ip::address> addresses) {
  std::string text;
  for (const asio::ip::address& address : addresses) {
    if (!text.empty()) text += ", ";
    text += address.to_string();
  }
  return text;
}

// Where the attempts of one client stand in going round its relay's addresses. The endpoints of
// one factory share it: each attempt has an endpoint of its own, the rotation outlives them.
class HostRotations {
 public:
  std::optional<asio::ip::address> next(const std::string& host,
                                        std::span<const asio::ip::address> answer) {
    std::lock_guard lock(mutex_);
    return by_host_[host].next(answer);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, AddressRotation, std::less<>> by_host_;
};

// The session as the session layer holds it; dropping it ends the session.
class NetworkConnection final : public Connection {
 public:
  explicit NetworkConnection(std::shared_ptr<WebTransportClientSession> session)
      : session_(std::move(session)) {}
  ~NetworkConnection() override {
    session_->set_change_bell({});
    session_->release();
  }

  Result<void> send_datagram(std::span<const std::uint8_t> payload) override {
    return session_->send_datagram(payload);
  }
  Result<void> send_datagram(Datagram buffer, std::size_t headroom) override {
    return session_->send_datagram(std::move(buffer), headroom);
  }
  std::size_t datagram_room() const override { return session_->datagram_room(); }
  asio::awaitable<void> wait_datagram_room() override {
    const std::shared_ptr<WebTransportClientSession> session = session_;
    co_await session->wait_datagram_room();
  }
  void set_change_bell(std::function<void()> bell) override {
    session_->set_change_bell(std::move(bell));
  }
  bool has_received() const override { return session_->received().has_item(); }
  asio::awaitable<void> wait_received() override {
    // The wait may outlive this object's caller frame; the session outlives the wait.
    const std::shared_ptr<WebTransportClientSession> session = session_;
    co_await session->received().wait();
  }
  Result<Datagram> take_received() override { return session_->received().take(); }
  Result<void> take_received_batch(std::size_t max, std::vector<Datagram>& out) override {
    return session_->received().take_batch(max, out);
  }

 private:
  std::shared_ptr<WebTransportClientSession> session_;
};

class NetworkEndpoint final : public Endpoint {
 public:
  NetworkEndpoint(asio::any_io_executor executor, const ClientConfig& config,
                  const NetworkClientOptions& options, std::shared_ptr<HostRotations> rotations)
      : executor_(std::move(executor)),
        config_(config),
        options_(options),
        rotations_(std::move(rotations)) {}

  // Every session still open ends with the endpoint.
  ~NetworkEndpoint() override {
    for (const auto& weak : sessions_) {
      if (auto session = weak.lock()) session->release();
    }
  }

  asio::awaitable<Result<std::unique_ptr<Connection>>> connect(std::string url) override {
    auto parsed = parse_relay_url(url);
    if (!parsed) co_return parsed.error();
    auto remote = co_await choose_remote(*parsed);
    // A cancelled attempt ends with an error here: the next nested wait would throw.
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return Error{"connect cancelled"};
    }
    if (!remote) co_return remote.error();
    auto session = std::make_shared<WebTransportClientSession>(
        executor_, parsed->authority, parsed->path_and_query, options_.receive_bounds);
    auto connection =
        co_await quic::connect(executor_, remote.value(), quic_options(*parsed), *session);
    if (!connection) co_return connection.error();
    session->adopt(std::move(connection.value()));
    forget_released_sessions();
    sessions_.push_back(session);

    if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
      session->release();
      co_return Error{"connect cancelled"};
    }
    auto established = co_await session->wait_established(options_.response_timeout);
    if (!established) {
      session->release();
      co_return established.error();
    }
    co_return std::make_unique<NetworkConnection>(std::move(session));
  }

 private:
  // The address this attempt goes to. A name is looked up afresh every time, so that an attempt
  // after a lost session sees the addresses the name stands for now, and takes its turn among
  // them; an IP literal needs no lookup.
  asio::awaitable<Result<asio::ip::udp::endpoint>> choose_remote(const RelayUrl& url) {
    if (url.host_is_ip) {
      std::error_code error;
      const asio::ip::address address = asio::ip::make_address(url.host, error);
      if (error) co_return Error{"invalid URL: bad IP address " + url.host};
      co_return asio::ip::udp::endpoint(address, url.port);
    }
    auto answer =
        co_await lookup_host_in_background(options_.lookup, url.host, options_.lookup_timeout);
    if (!answer) co_return Error{"cannot resolve " + url.host + ": " + answer.error().text};
    const auto address = rotations_->next(url.host, answer.value());
    if (!address) co_return Error{"cannot resolve " + url.host + ": no address"};
    log::debug("WebTransport: {} stands for {}; trying {}", url.host, describe(answer.value()),
               address->to_string());
    co_return asio::ip::udp::endpoint(*address, url.port);
  }

  quic::ClientOptions quic_options(const RelayUrl& url) const {
    quic::ClientOptions options;
    // The TLS room sends SNI only for names, never for IP literals.
    options.tls.server_name = url.host;
    if (config_.pinned_sha256) {
      options.tls.check = tls::PinnedCheck{{*config_.pinned_sha256}};
    } else {
      options.tls.check = tls::StandardCheck{};
    }
    options.settings.keep_alive = config_.keep_alive;
    options.settings.idle_timeout = config_.idle_timeout;
    options.settings.handshake_timeout = options_.handshake_timeout;
    // The session takes from its own queue only what fits here, so this queue need only hold
    // what the window sends between two writes; a deeper one would only add delay.
    options.settings.datagram_queue_count = kClientDatagramQueue;
    options.settings.datagram_queue_low_mark = kClientDatagramQueue / 2;
    return options;
  }

  void forget_released_sessions() {
    std::erase_if(sessions_, [](const std::weak_ptr<WebTransportClientSession>& weak) {
      const auto session = weak.lock();
      return !session || session->phase() == WebTransportClientSession::Phase::kFailed;
    });
  }

  asio::any_io_executor executor_;
  ClientConfig config_;
  NetworkClientOptions options_;
  std::shared_ptr<HostRotations> rotations_;
  std::vector<std::weak_ptr<WebTransportClientSession>> sessions_;
};

class NetworkEndpointFactory final : public EndpointFactory {
 public:
  explicit NetworkEndpointFactory(NetworkClientOptions options) : options_(std::move(options)) {
    if (!options_.lookup) options_.lookup = system_host_lookup;
  }

  Result<std::unique_ptr<Endpoint>> create_endpoint(asio::any_io_executor executor,
                                                    const ClientConfig& config) override {
    return std::unique_ptr<Endpoint>(
        std::make_unique<NetworkEndpoint>(std::move(executor), config, options_, rotations_));
  }

 private:
  NetworkClientOptions options_;
  std::shared_ptr<HostRotations> rotations_ = std::make_shared<HostRotations>();
};

}  // namespace

std::shared_ptr<EndpointFactory> make_network_endpoint_factory(NetworkClientOptions options) {
  return std::make_shared<NetworkEndpointFactory>(options);
}

}  // namespace torvane::transport
