// One name for a LAN's relays: a client whose relay dies is with another relay at its first
// reconnection, a lookup that fails is a failed attempt, and one that never answers holds no
// worker. Real relay processes on 127.0.0.1 and 127.0.0.2, on the same port and with the same
// certificate, as an operator would run them behind one name with two addresses; only the
// name's lookup is the test's.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/client_handle.hpp"
#include "log_capture.hpp"
#include "relay_process.hpp"
#include "transport/tls/certificate.hpp"
#include "transport/webtransport_client.hpp"

namespace torvane::client {
namespace {

using testing_support::LogCapture;
using testing_support::RelayProcess;
using Addresses = std::vector<asio::ip::address>;
using namespace std::chrono_literals;

constexpr const char* kName = "relays.test";

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A killed relay sends nothing more, and the ICMP errors its closed port draws end no
// connection: the client finds out by its idle time-out, shortened here from the shipped 30 s.
class ShortIdleFactory final : public transport::EndpointFactory {
 public:
  explicit ShortIdleFactory(transport::NetworkClientOptions options)
      : network_(transport::make_network_endpoint_factory(std::move(options))) {}

  Result<std::unique_ptr<transport::Endpoint>> create_endpoint(
      asio::any_io_executor executor, const transport::ClientConfig& config) override {
    transport::ClientConfig short_idle = config;
    short_idle.keep_alive = 200ms;
    short_idle.idle_timeout = 1s;
    return network_->create_endpoint(std::move(executor), short_idle);
  }

 private:
  std::shared_ptr<transport::EndpointFactory> network_;
};

// The certificate both relays present, so that the client's one pin fits either.
class SharedCertificate {
 public:
  SharedCertificate() {
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("relay_failover_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    auto generated = transport::tls::ServerCertificate::generate();
    EXPECT_TRUE(generated.ok());
    if (!generated) return;
    std::ofstream(folder_ / "cert.pem") << generated->certificate_pem();
    std::ofstream(folder_ / "key.pem") << generated->private_key_pem();
  }
  ~SharedCertificate() { std::filesystem::remove_all(folder_); }
  SharedCertificate(const SharedCertificate&) = delete;
  SharedCertificate& operator=(const SharedCertificate&) = delete;

  std::vector<std::string> relay_args(const std::string& listen) const {
    return {"--listen", listen,
            "--cert",   (folder_ / "cert.pem").string(),
            "--key",    (folder_ / "key.pem").string()};
  }

 private:
  std::filesystem::path folder_;
};

class RelayFailover : public ::testing::Test {
 protected:
  // Starts relays on 127.0.0.1 and 127.0.0.2 at one port: the first takes a free one, the
  // second the same (taken on 127.0.0.2 by chance, both start again, a few times at most).
  void start_relays(std::size_t count) {
    for (int tries = 0; tries < 3 && relays_.size() < count; ++tries) {
      relays_.clear();
      auto first =
          RelayProcess::start(TORVANE_RELAY_EXECUTABLE, certificate_.relay_args("127.0.0.1:0"));
      ASSERT_TRUE(first.ok()) << first.error().text;
      relays_.push_back(std::move(first).value());
      for (std::size_t i = 1; i < count; ++i) {
        const std::string listen =
            "127.0.0." + std::to_string(i + 1) + ":" + std::to_string(relays_[0].port());
        auto next = RelayProcess::start(TORVANE_RELAY_EXECUTABLE, certificate_.relay_args(listen));
        if (!next) break;
        relays_.push_back(std::move(next).value());
      }
    }
    ASSERT_EQ(relays_.size(), count);
  }

  std::string url() const {
    return "https://relays.test:" + std::to_string(relays_[0].port()) + "/";
  }

  std::unique_ptr<WebTransportClient> make_client(transport::HostLookup lookup,
                                                  std::chrono::milliseconds lookup_timeout = 5s) {
    transport::NetworkClientOptions network;
    network.lookup = std::move(lookup);
    network.lookup_timeout = lookup_timeout;
    WorkerOptions options;
    options.factory = std::make_shared<ShortIdleFactory>(std::move(network));
    options.timing.backoff_unit = 100ms;  // the first wait is 200 ms
    auto created = WebTransportClient::create(
        relays_.empty() ? "https://relays.test:4433/" : url(),
        relays_.empty() ? std::nullopt : std::optional(relays_[0].cert_hash()), std::move(options));
    EXPECT_TRUE(created.ok());
    return created ? std::move(created).value() : nullptr;
  }

  // Stops the worker and waits until it has let go of everything.
  static void stop(WebTransportClient& client) {
    client.shutdown();
    EXPECT_TRUE(eventually([&] { return !client.send({}); }));
  }

  SharedCertificate certificate_;
  std::vector<RelayProcess> relays_;
};

TEST_F(RelayFailover, ClientOfAKilledRelayIsWithTheOtherAtItsFirstReconnection) {
  start_relays(2);
  LogCapture log(spdlog::level::debug);
  auto client = make_client([](const std::string& host) -> Result<Addresses> {
    if (host != kName) return Error{"Name or service not known"};
    return Addresses{asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.2")};
  });
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(eventually([&] { return client->status() == ConnectionStatus::Connected; }));
  EXPECT_EQ(client->connection_attempts(), 1u);
  EXPECT_NE(log.text().find("relays.test stands for 127.0.0.1, 127.0.0.2; trying 127.0.0.1"),
            std::string::npos)
      << log.text();

  relays_[0].kill();
  const auto killed_at = std::chrono::steady_clock::now();
  // Idle time-out (1 s), the first backoff wait (200 ms), a handshake: seconds to spare.
  ASSERT_TRUE(eventually([&] {
    return client->connection_attempts() >= 2 && client->status() == ConnectionStatus::Connected;
  })) << log.text();
  const auto took = std::chrono::steady_clock::now() - killed_at;
  EXPECT_EQ(client->connection_attempts(), 2u) << log.text();
  const std::string text = log.text();
  EXPECT_NE(text.find("info [WebTransport] Scheduling reconnection in 2s..."), std::string::npos)
      << text;
  EXPECT_NE(text.find("relays.test stands for 127.0.0.1, 127.0.0.2; trying 127.0.0.2"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("[WebTransport] Connection failed"), std::string::npos) << text;
  std::cout << "[          ] Connected again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the kill\n";
  stop(*client);
}

TEST_F(RelayFailover, FailedLookupIsAFailedAttemptAndTheNextOneConnects) {
  start_relays(1);
  LogCapture log;
  auto lookups = std::make_shared<std::atomic<int>>(0);
  auto client = make_client([lookups](const std::string&) -> Result<Addresses> {
    if (lookups->fetch_add(1) == 0) return Error{"Temporary failure in name resolution"};
    return Addresses{asio::ip::make_address("127.0.0.1")};
  });
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(eventually([&] { return client->status() == ConnectionStatus::Connected; }));
  EXPECT_EQ(client->connection_attempts(), 2u);
  EXPECT_NE(log.text().find("error [WebTransport] Connection failed: cannot resolve relays.test: "
                            "Temporary failure in name resolution\n"),
            std::string::npos)
      << log.text();
  stop(*client);
}

// A name server that never answers: attempts fail at the lookup's limit and go on, and the
// worker ends at a shutdown though the lookup's thread is still waiting.
TEST_F(RelayFailover, LookupThatNeverAnswersHoldsNoWorker) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
  };
  const auto gate = std::make_shared<Gate>();
  LogCapture log;
  auto client = make_client(
      [gate](const std::string&) -> Result<Addresses> {
        std::unique_lock lock(gate->mutex);
        ++gate->waiting;
        gate->changed.wait_for(lock, 20s, [&] { return gate->open; });
        --gate->waiting;
        gate->changed.notify_all();
        return Error{"gave up"};
      },
      100ms);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(eventually([&] { return client->connection_attempts() >= 2; }));
  EXPECT_NE(log.text().find("error [WebTransport] Connection failed: cannot resolve relays.test: "
                            "no answer within 100 ms\n"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(client->status(), ConnectionStatus::Disconnected);
  stop(*client);

  std::unique_lock lock(gate->mutex);
  EXPECT_GE(gate->waiting, 1);  // the worker ended while lookups were still under way
  gate->open = true;
  gate->changed.notify_all();
  EXPECT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->waiting == 0; }));
}

}  // namespace
}  // namespace torvane::client
