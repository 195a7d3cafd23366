#include "transport_test_support.hpp"

namespace torvane::transport::testing {
namespace {

TEST_F(TransportTest, SessionCarriesDatagramsBothWays) {
  sessions_.echo = true;
  start_server();
  Connection* connection = connect(pinned(), url());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));

  const std::vector<Bytes> sent{pattern(1), pattern(951, 3), pattern(1100, 5)};
  for (const Bytes& payload : sent) {
    auto accepted = connection->send_datagram(payload);
    ASSERT_TRUE(accepted.ok()) << accepted.error().text;
  }
  for (const Bytes& payload : sent) {
    auto received = receive(*connection);
    ASSERT_TRUE(received.has_value());
    ASSERT_TRUE(received->ok()) << received->error().text;
    EXPECT_EQ(received->value(), payload);
  }
  const SessionId id = sessions_.opened[0];
  EXPECT_EQ(sessions_.datagrams[id], sent);
  EXPECT_TRUE(sessions_.echo_errors.empty());
  EXPECT_EQ(sessions_.peers[id].address(), asio::ip::make_address("127.0.0.1"));
}

}  // namespace
}  // namespace torvane::transport::testing

namespace torvane::transport::testing {
namespace {

TEST_F(TransportTest, ReleasingTheConnectionClosesTheSessionWithTheCapsule) {
  start_server();
  Connection* connection = connect(pinned(), url());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));
  connections_.clear();
  const SessionId id = sessions_.opened[0];
  ASSERT_TRUE(run_until([&] { return !sessions_.closed[id].empty(); }));
  EXPECT_EQ(sessions_.closed[id], std::vector<std::string>{"client closed the session"});
}

}  // namespace
}  // namespace torvane::transport::testing
