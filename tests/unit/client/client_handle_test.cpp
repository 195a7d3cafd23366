#include "client/client_handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "fake_relay.hpp"
#include "log_capture.hpp"

namespace torvane::client {
namespace {

using testing_support::FakeRelay;
using testing_support::LogCapture;
using namespace std::chrono_literals;

// The worker's state is not awaitable from outside: poll it, with a deadline.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

constexpr const char* kUrl = "https://127.0.0.1:1/relay";

WorkerOptions fast(std::shared_ptr<FakeRelay> relay) {
  WorkerOptions options;
  options.factory = std::move(relay);
  options.timing.backoff_unit = 1ms;
  return options;
}

std::unique_ptr<WebTransportClient> make_client(std::shared_ptr<FakeRelay> relay,
                                                std::optional<std::string> cert_hash = {},
                                                std::string url = kUrl) {
  auto created = WebTransportClient::create(std::move(url), std::move(cert_hash), fast(relay));
  EXPECT_TRUE(created.ok());
  return std::move(created).value();
}

// Stops the worker and waits until it has released the queues, so no thread outlives the test.
void stop(WebTransportClient& client) {
  client.shutdown();
  EXPECT_TRUE(eventually([&] { return !client.send({}); }));
}

Bytes frame_of(std::size_t size, std::uint8_t first = 1) {
  Bytes frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(first + i);
  return frame;
}

Bytes with_type(std::uint8_t type, const Bytes& body) {
  Bytes datagram{type};
  datagram.insert(datagram.end(), body.begin(), body.end());
  return datagram;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ClientHandle, FreshClientHasNoFramesNoAddressAndAStableMac) {
  auto relay = std::make_shared<FakeRelay>();
  auto client = make_client(relay, "zz");  // an unusable hash: the worker ends without attempts
  EXPECT_FALSE(client->recv().has_value());
  EXPECT_TRUE(client->recv_all().empty());
  EXPECT_FALSE(client->assigned_ip().has_value());
  EXPECT_FALSE(client->assigned_ip_bytes().has_value());

  const MacAddress mac = client->mac_bytes();
  EXPECT_EQ(mac[0], 0x52);
  EXPECT_EQ(mac[1], 0x54);
  EXPECT_EQ(client->mac_address(), format_mac_address(mac));
  EXPECT_EQ(client->mac_bytes(), mac);
  stop(*client);
}

TEST(ClientHandle, UnusableCertificateHashEndsTheWorkerWithoutAttempts) {
  auto relay = std::make_shared<FakeRelay>();
  for (const char* hash : {"zz", ""}) {
    auto client = make_client(relay, hash);
    // Once the worker has ended, its queue ends are gone and nothing is accepted any more.
    EXPECT_TRUE(eventually([&] { return !client->send(frame_of(4)); })) << hash;
    EXPECT_FALSE(client->send(frame_of(2000)));
    EXPECT_EQ(client->connection_attempts(), 0u);
    EXPECT_EQ(client->status(), ConnectionStatus::Disconnected);
    EXPECT_FALSE(client->recv().has_value());
  }
  EXPECT_EQ(relay->endpoints_created(), 0);
}

TEST(ClientHandle, CreationLogsTheUrlWithItsPasswordMasked) {
  LogCapture log;
  auto relay = std::make_shared<FakeRelay>();
  auto client = make_client(relay, "zz", "https://user:secret@127.0.0.1:1/relay");
  const std::string text = log.text();
  EXPECT_NE(
      text.find(
          "info [WebTransport] Creating client for URL: https://user:***@127.0.0.1:1/relay\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  stop(*client);
}

TEST(ClientHandle, ShutdownLogsEveryCallAndEndsTheWorker) {
  auto relay = std::make_shared<FakeRelay>();
  auto client = make_client(relay);
  ASSERT_TRUE(relay->wait_for_register());  // the session is running
  {
    LogCapture log;
    client->shutdown();
    client->shutdown();
    const std::string text = log.text();
    const std::string line = "info [WebTransport] Shutdown signaled\n";
    const auto first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(line, first + line.size()), std::string::npos) << text;
  }
  EXPECT_TRUE(eventually([&] { return !client->send(frame_of(1)); }));
}

TEST(ClientHandle, QueuedDatagramsReachTheConnectionUnchangedAfterRegister) {
  auto relay = std::make_shared<FakeRelay>();
  auto client = make_client(relay);
  ASSERT_TRUE(relay->wait_for_register());

  const Bytes small = frame_of(10);
  const Bytes large = frame_of(1801, 50);
  ASSERT_TRUE(client->send(small));
  ASSERT_TRUE(client->send(large));
  ASSERT_TRUE(client->send({}));
  ASSERT_TRUE(client->send(large));

  const auto sent = relay->wait_for_data(1 + 3 + 1 + 3);
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[0], with_type(0x01, small));
  EXPECT_EQ(sent[4], Bytes{0x01});
  for (std::size_t frame = 0; frame < 2; ++frame) {
    Bytes rebuilt;
    for (std::size_t i = 0; i < 3; ++i) {
      const Bytes& chunk = sent[frame == 0 ? 1 + i : 5 + i];
      ASSERT_GE(chunk.size(), 5u);
      EXPECT_EQ(chunk[0], 0x02);
      EXPECT_EQ(chunk[1], 0x00);
      EXPECT_EQ(chunk[2], frame);  // frame ids 0 then 1
      EXPECT_EQ(chunk[3], i);
      EXPECT_EQ(chunk[4], 3);
      rebuilt.insert(rebuilt.end(), chunk.begin() + 5, chunk.end());
    }
    EXPECT_EQ(rebuilt, large);
  }
  stop(*client);
}

TEST(ClientHandle, OversizedFrameIsRefusedAndTakesNoFrameId) {
  auto relay = std::make_shared<FakeRelay>();
  auto client = make_client(relay);
  ASSERT_TRUE(relay->wait_for_register());
  EXPECT_FALSE(client->send(frame_of(229'501)));
  ASSERT_TRUE(client->send(frame_of(229'500)));
  const auto sent = relay->wait_for_data(255);
  ASSERT_EQ(sent.size(), 255u);
  EXPECT_EQ(sent[0][2], 0);  // the refused frame did not use id 0
  EXPECT_EQ(sent[254][3], 254);
  stop(*client);
}

TEST(ClientHandle, AssignedAddressAndFlagsShowThroughTheQueries) {
  auto relay = std::make_shared<FakeRelay>();
  auto client = make_client(relay);
  ASSERT_TRUE(relay->wait_for_register());
  EXPECT_TRUE(eventually([&] { return client->is_connected(); }));
  EXPECT_FALSE(client->is_registered());
  EXPECT_EQ(client->status(), ConnectionStatus::Connecting);
  EXPECT_EQ(client->connection_attempts(), 1u);

  relay->deliver(with_type(0x00, text_bytes(R"({"type":"Assigned","ip":[10,0,0,2]})")));
  EXPECT_TRUE(eventually([&] { return client->assigned_ip().has_value(); }));
  EXPECT_EQ(client->status(), ConnectionStatus::Connected);
  EXPECT_TRUE(client->is_registered());
  EXPECT_EQ(client->assigned_ip(), "10.0.0.2");
  EXPECT_EQ(client->assigned_ip_bytes(), (session::Ipv4Address{10, 0, 0, 2}));

  // The address outlives the worker.
  stop(*client);
  EXPECT_EQ(client->assigned_ip(), "10.0.0.2");
  EXPECT_EQ(client->connection_attempts(), 1u);
}

TEST(ClientHandle, ReceivedFramesComeOutInArrivalOrder) {
  auto relay = std::make_shared<FakeRelay>();
  auto client = make_client(relay);
  ASSERT_TRUE(relay->wait_for_register());

  relay->deliver(with_type(0x01, text_bytes("first")));
  relay->deliver(Bytes{0x01});  // an empty frame
  relay->deliver(Bytes{0x02, 0x12, 0x34, 1, 2, 'l', 'o'});
  relay->deliver(Bytes{0x02, 0x12, 0x34, 0, 2, 'h', 'e', 'l'});
  relay->deliver(with_type(0x01, text_bytes("last")));

  std::vector<Bytes> frames;
  EXPECT_TRUE(eventually([&] {
    auto more = client->recv_all();
    frames.insert(frames.end(), more.begin(), more.end());
    return frames.size() >= 4;
  }));
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], text_bytes("first"));
  EXPECT_EQ(frames[1], Bytes{});
  EXPECT_EQ(frames[2], text_bytes("hello"));
  EXPECT_EQ(frames[3], text_bytes("last"));
  EXPECT_FALSE(client->recv().has_value());

  relay->deliver(with_type(0x01, text_bytes("one")));
  std::optional<Bytes> one;
  EXPECT_TRUE(eventually([&] { return (one = client->recv()).has_value(); }));
  EXPECT_EQ(one, text_bytes("one"));
  stop(*client);
}

// What the frames notification is built on: a call when a frame lands in the empty queue, none
// while frames wait, another once emptied and refilled, and one when the worker lets go.
TEST(ClientHandle, InboundNotifierIsCalledOnEachEdgeAndWhenTheWorkerLetsGo) {
  auto relay = std::make_shared<FakeRelay>();
  auto client = make_client(relay);
  std::atomic<int> calls{0};
  client->set_inbound_notifier([&calls] { ++calls; });
  ASSERT_TRUE(relay->wait_for_register());
  EXPECT_EQ(client->inbound_state().frames_waiting, 0u);

  relay->deliver(with_type(0x01, text_bytes("first")));
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  EXPECT_EQ(client->inbound_state().frames_waiting, 1u);
  relay->deliver(with_type(0x01, text_bytes("second")));
  relay->deliver(with_type(0x01, text_bytes("last")));
  ASSERT_TRUE(eventually([&] { return client->inbound_state().frames_waiting == 3; }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(client->recv_all().size(), 3u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(client->inbound_state().frames_waiting, 0u);

  relay->deliver(with_type(0x01, text_bytes("again")));
  ASSERT_TRUE(eventually([&] { return calls == 2; }));
  EXPECT_FALSE(client->inbound_state().ended);
  client->shutdown();
  ASSERT_TRUE(eventually([&] { return client->inbound_state().ended; }));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(client->inbound_state().frames_waiting, 1u);  // "again" is still there for recv
  client->set_inbound_notifier({});
}

TEST(ClientHandle, RemovedInboundNotifierIsNotCalled) {
  auto relay = std::make_shared<FakeRelay>();
  auto client = make_client(relay);
  std::atomic<int> calls{0};
  client->set_inbound_notifier([&calls] { ++calls; });
  client->set_inbound_notifier({});
  ASSERT_TRUE(relay->wait_for_register());
  relay->deliver(with_type(0x01, text_bytes("frame")));
  ASSERT_TRUE(eventually([&] { return client->inbound_state().frames_waiting == 1; }));
  stop(*client);
  EXPECT_TRUE(client->inbound_state().ended);
  EXPECT_EQ(calls, 0);
}

TEST(ConnectionStatus, RegisteredWinsOverConnected) {
  struct Case {
    bool registered, connected;
    ConnectionStatus expected;
  };
  for (const Case& c : {Case{false, false, ConnectionStatus::Disconnected},
                        Case{false, true, ConnectionStatus::Connecting},
                        Case{true, true, ConnectionStatus::Connected},
                        Case{true, false, ConnectionStatus::Connected}}) {
    session::ClientShared shared;
    shared.registered = c.registered;
    shared.connected = c.connected;
    EXPECT_EQ(read_status(shared), c.expected) << c.registered << c.connected;
  }
}

TEST(FormatIpv4, WritesDecimalOctetsWithoutLeadingZeros) {
  EXPECT_EQ(format_ipv4({10, 0, 0, 2}), "10.0.0.2");
  EXPECT_EQ(format_ipv4({255, 255, 255, 255}), "255.255.255.255");
  EXPECT_EQ(format_ipv4({0, 1, 20, 100}), "0.1.20.100");
}

}  // namespace
}  // namespace torvane::client
