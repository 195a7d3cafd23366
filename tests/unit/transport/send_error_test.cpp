// A firewall that drops our outgoing UDP makes every send fail with EPERM. That is loss on the
// path, not the end of the connection: once the rule goes, datagrams flow again on the same
// session. Needs root and nft; the rule matches only this test's server port.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "transport_test_support.hpp"

namespace torvane::transport::testing {
namespace {

class OutgoingDrop {
 public:
  explicit OutgoingDrop(std::uint16_t port) : table_("torvane_test_" + std::to_string(getpid())) {
    const std::string script = "nft add table inet " + table_ + " && nft add chain inet " + table_ +
                               " out '{ type filter hook output priority 0; }' && "
                               "nft add rule inet " +
                               table_ + " out ip daddr 127.0.0.1 udp dport " +
                               std::to_string(port) + " drop";
    active_ = std::system(script.c_str()) == 0;
  }
  ~OutgoingDrop() { lift(); }
  OutgoingDrop(const OutgoingDrop&) = delete;
  OutgoingDrop& operator=(const OutgoingDrop&) = delete;

  bool active() const { return active_; }
  void lift() {
    if (!active_) return;
    active_ = false;
    const std::string command = "nft delete table inet " + table_;
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

 private:
  std::string table_;
  bool active_ = false;
};

TEST_F(TransportTest, RefusedSendsAreLossAndTheSessionLivesOn) {
  if (geteuid() != 0 || std::system("nft --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root and nft (Debian's nftables) to refuse outgoing UDP";
  }
  start_server();
  Connection* connection = connect(pinned(), url());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run_until([&] { return sessions_.opened.size() == 1; }));
  const SessionId id = sessions_.opened[0];

  {
    OutgoingDrop drop(server_->local_endpoint().port());
    ASSERT_TRUE(drop.active()) << "could not add the nft rule";
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(connection->send_datagram(pattern(300)).ok());
      run_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(sessions_.datagrams[id].empty());
    EXPECT_FALSE(connection->has_received()) << "the session ended while sends were refused";
  }

  const Bytes marker = text_bytes("after the firewall");
  ASSERT_TRUE(run_until(
      [&] {
        (void)connection->send_datagram(marker);
        run_for(std::chrono::milliseconds(20));
        return !sessions_.datagrams[id].empty();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(sessions_.datagrams[id].back(), marker);
  EXPECT_TRUE(sessions_.closed[id].empty());
}

}  // namespace
}  // namespace torvane::transport::testing
