// Looking the relay's name up before each attempt: the lookup off the event loop and bounded in
// time, its failures as connect errors, and one attempt after another going round the addresses
// a name stands for, with the URL's name kept for the request.

#include "transport/host_lookup.hpp"

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../common/case_name.hpp"
#include "transport_test_support.hpp"

namespace torvane::transport::testing {
namespace {

using Addresses = std::vector<asio::ip::address>;
using namespace std::chrono_literals;

Addresses addresses(std::initializer_list<const char*> texts) {
  Addresses out;
  for (const char* text : texts) out.push_back(asio::ip::make_address(text));
  return out;
}

struct NumericCase {
  const char* name;
  const char* host;
  Addresses expected;
};

class SystemLookup : public ::testing::TestWithParam<NumericCase> {};

// A numeric host asks no name server, so the system's answer is known here.
TEST_P(SystemLookup, NumericHostStandsForItself) {
  auto answer = system_host_lookup(GetParam().host);
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer.value(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SystemLookup,
                         ::testing::Values(NumericCase{"Ipv4", "127.0.0.1",
                                                       addresses({"127.0.0.1"})},
                                           NumericCase{"Ipv6", "::1", addresses({"::1"})}),
                         testing_support::CaseName{});

// A lookup alone leaves the loop without work once it is over, which would stop it for the next
// one: the guard keeps it going.
class LoopKeptBusy : public TransportTest {
 protected:
  asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(io_);
};

class BackgroundLookup : public LoopKeptBusy {
 protected:
  Result<Addresses> look_up(HostLookup lookup, std::chrono::milliseconds limit = 5s) {
    auto answer = run(lookup_host_in_background(std::move(lookup), "relays.test", limit));
    if (!answer) return Error{"the wait did not end"};
    return std::move(*answer);
  }
};

TEST_F(BackgroundLookup, HandsTheAnswerOver) {
  std::atomic<bool> on_loop_thread = true;
  const auto loop_thread = std::this_thread::get_id();
  auto answer = look_up([&](const std::string& host) -> Result<Addresses> {
    on_loop_thread = std::this_thread::get_id() == loop_thread;
    if (host != "relays.test") return Error{"asked for " + host};
    return addresses({"::1", "127.0.0.1"});
  });
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer.value(), addresses({"::1", "127.0.0.1"}));
  EXPECT_FALSE(on_loop_thread);
}

TEST_F(BackgroundLookup, FailuresComeBackAsTheirText) {
  auto refused = look_up([](const std::string&) -> Result<Addresses> {
    return Error{"Temporary failure in name resolution"};
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "Temporary failure in name resolution");

  auto thrown = look_up(
      [](const std::string&) -> Result<Addresses> { throw std::runtime_error("resolver broke"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().text, "resolver broke");
}

// A name server that never answers holds neither the loop nor the attempt past the limit; the
// lookup's thread ends by itself once the system gives up, its answer dropped.
TEST_F(BackgroundLookup, NoAnswerWithinTheLimitEndsTheWait) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool finished = false;
  };
  const auto gate = std::make_shared<Gate>();
  const auto started = std::chrono::steady_clock::now();
  auto answer = look_up(
      [gate](const std::string&) -> Result<Addresses> {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait_for(lock, 20s, [&] { return gate->open; });
        gate->finished = true;
        gate->changed.notify_all();
        return addresses({"127.0.0.1"});
      },
      50ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text, "no answer within 50 ms");
  EXPECT_LT(waited, 10s);

  std::unique_lock lock(gate->mutex);
  EXPECT_FALSE(gate->finished);
  gate->open = true;
  gate->changed.notify_all();
  EXPECT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->finished; }));
  lock.unlock();
  io_.poll();  // the late answer's wake-up finds no one waiting
}

// The name's lookups as a relay's operator would set them up: one name, several addresses.
class NameOfSeveralAddresses : public LoopKeptBusy {
 protected:
  std::shared_ptr<EndpointFactory> factory_with(HostLookup lookup) {
    NetworkClientOptions options;
    options.lookup = std::move(lookup);
    return make_network_endpoint_factory(options);
  }

  std::string attempt(EndpointFactory& factory, const std::string& target) {
    auto created = factory.create_endpoint(io_.get_executor(), pinned());
    if (!created) return created.error().text;
    endpoints_.push_back(std::move(created.value()));
    return connect_error(*endpoints_.back(), target);
  }

  std::string name_url() const {
    return "https://relays.test:" + std::to_string(server_->local_endpoint().port()) + "/relay";
  }
};

// Only 127.0.0.1 serves; 127.0.0.2, which the name gives first, has nothing on the port.
TEST_F(NameOfSeveralAddresses, EachAttemptLooksUpAfreshAndTakesTheNextAddress) {
  start_server();
  std::vector<std::string> asked;
  auto factory = factory_with([&](const std::string& host) -> Result<Addresses> {
    asked.push_back(host);
    return addresses({"127.0.0.2", "127.0.0.1"});
  });

  EXPECT_EQ(attempt(*factory, name_url()), "connection refused");
  EXPECT_EQ(attempt(*factory, name_url()), "connected");
  ASSERT_EQ(sessions_.asked.size(), 1u);
  // The request names the relay as the URL does, not by the address it went to.
  EXPECT_EQ(sessions_.asked[0].authority,
            "relays.test:" + std::to_string(server_->local_endpoint().port()));
  EXPECT_EQ(attempt(*factory, name_url()), "connection refused");
  EXPECT_EQ(asked, std::vector<std::string>(3, "relays.test"));
}

TEST_F(NameOfSeveralAddresses, LookupFailuresAreConnectErrors) {
  auto failing = factory_with(
      [](const std::string&) -> Result<Addresses> { return Error{"Name or service not known"}; });
  EXPECT_EQ(attempt(*failing, "https://relays.test:4433/"),
            "cannot resolve relays.test: Name or service not known");
  auto empty = factory_with([](const std::string&) -> Result<Addresses> { return Addresses{}; });
  EXPECT_EQ(attempt(*empty, "https://relays.test:4433/"), "cannot resolve relays.test: no address");
}

// An IP literal is its own address: no lookup is asked for.
TEST_F(NameOfSeveralAddresses, IpLiteralAsksNoLookup) {
  start_server();
  int lookups = 0;
  auto factory = factory_with([&](const std::string&) -> Result<Addresses> {
    ++lookups;
    return Addresses{};
  });
  EXPECT_EQ(attempt(*factory, url()), "connected");
  EXPECT_EQ(lookups, 0);
}

}  // namespace
}  // namespace torvane::transport::testing
