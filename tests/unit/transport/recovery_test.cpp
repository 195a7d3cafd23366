// Loss recovery with nothing but datagrams in flight: the sender fills its congestion window, and
// then either the rest of that flight or every acknowledgement of it is lost. Recovery must
// probe, learn what arrived and open the window again; otherwise the sender never writes another
// datagram.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "../common/udp_forwarder.hpp"
#include "transport_test_support.hpp"

namespace torvane::transport::testing {
namespace {

using test_support::UdpForwarder;

enum class Sender { kClient, kServer };
enum class Lost { kDatagrams, kAcknowledgements };

struct RecoveryCase {
  const char* name;
  Sender sender;
  Lost lost;
  friend void PrintTo(const RecoveryCase& c, std::ostream* out) { *out << c.name; }
};

class DatagramRecoveryTest : public TransportTest,
                             public ::testing::WithParamInterface<RecoveryCase> {
 protected:
  void TearDown() override {
    forwarder_.reset();
    TransportTest::TearDown();
  }

  std::unique_ptr<UdpForwarder> forwarder_;
};

TEST_P(DatagramRecoveryTest, DatagramsFlowAgainOnceThePathHeals) {
  const bool client_sends = GetParam().sender == Sender::kClient;
  start_server();
  forwarder_ = std::make_unique<UdpForwarder>(io_, server_->local_endpoint());
  Connection* connection = connect(
      pinned(), "https://127.0.0.1:" + std::to_string(forwarder_->endpoint().port()) + "/relay");
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));
  const SessionId id = sessions_.opened[0];

  std::size_t received = 0;
  auto count_received = [&] {
    if (client_sends) return sessions_.datagrams[id].size();
    while (connection->has_received()) {
      if (connection->take_received().ok()) ++received;
    }
    return received;
  };
  auto send = [&](std::uint8_t seed) {
    const Bytes payload = pattern(1000, seed);
    auto sent =
        client_sends ? connection->send_datagram(payload) : server_->send_datagram(id, payload);
    ASSERT_TRUE(sent.ok()) << sent.error().text;
  };

  // The sender offers far more than one window while one direction is cut.
  const bool cut_towards_client = client_sends == (GetParam().lost == Lost::kAcknowledgements);
  (cut_towards_client ? forwarder_->drop_to_client : forwarder_->drop_to_server) = true;
  for (int i = 0; i < 600; ++i) send(static_cast<std::uint8_t>(i));
  run_for(std::chrono::milliseconds(400));
  const std::size_t during_outage = count_received();
  EXPECT_LT(during_outage, 600u) << "the window never filled";

  forwarder_->drop_to_client = false;
  forwarder_->drop_to_server = false;
  // A trickle from now on: each datagram must get through once recovery has run.
  int offered = 0;
  const bool flowing = run_until(
      [&] {
        send(static_cast<std::uint8_t>(offered++));
        run_for(std::chrono::milliseconds(5));
        return count_received() >= during_outage + 100;
      },
      std::chrono::seconds(8));
  EXPECT_TRUE(flowing) << "received " << count_received() - during_outage << " of " << offered
                       << " datagrams offered after the outage";
  EXPECT_TRUE(sessions_.closed[id].empty());
}

INSTANTIATE_TEST_SUITE_P(
    BothEnds, DatagramRecoveryTest,
    ::testing::Values(RecoveryCase{"ClientLosesAcks", Sender::kClient, Lost::kAcknowledgements},
                      RecoveryCase{"ClientLosesDatagrams", Sender::kClient, Lost::kDatagrams},
                      RecoveryCase{"RelayLosesAcks", Sender::kServer, Lost::kAcknowledgements},
                      RecoveryCase{"RelayLosesDatagrams", Sender::kServer, Lost::kDatagrams}),
    [](const auto& info) { return std::string(info.param.name); });

// ngtcp2 doubles its probe timeout at every unanswered expiry: after eight seconds of outage the
// next probe would be about as far away again. Capped, the path is found within a second or so.
TEST_F(TransportTest, AfterALongOutageTheLinkIsFoundAgainWithinSeconds) {
  start_server();
  UdpForwarder forwarder(io_, server_->local_endpoint());
  Connection* connection = connect(
      pinned(), "https://127.0.0.1:" + std::to_string(forwarder.endpoint().port()) + "/relay");
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));
  const SessionId id = sessions_.opened[0];
  auto trickle = [&](std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
      ASSERT_TRUE(connection->send_datagram(pattern(500)).ok());
      run_for(std::chrono::milliseconds(10));
    }
  };
  trickle(std::chrono::milliseconds(300));
  ASSERT_FALSE(sessions_.datagrams[id].empty());

  forwarder.drop_to_server = true;
  forwarder.drop_to_client = true;
  trickle(std::chrono::seconds(8));
  forwarder.drop_to_server = false;
  forwarder.drop_to_client = false;

  const std::size_t before = sessions_.datagrams[id].size();
  const auto healed = Clock::now();
  const bool flowing = run_until(
      [&] {
        (void)connection->send_datagram(pattern(500));
        run_for(std::chrono::milliseconds(10));
        return sessions_.datagrams[id].size() >= before + 20;
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(flowing);
  EXPECT_LT(Clock::now() - healed, std::chrono::seconds(3));
  EXPECT_TRUE(sessions_.closed[id].empty());
}

}  // namespace
}  // namespace torvane::transport::testing
