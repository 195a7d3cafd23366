// What counts as one client for the bounds per address.

#include "transport/quic/client_address.hpp"

#include <gtest/gtest.h>

namespace torvane::transport::quic {
namespace {

TEST(ClientAddress, GroupsWhatOneClientMayUse) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4 on a dual-stack socket
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_address_key(asio::ip::make_address(c.address)), c.key) << c.address;
  }
}

}  // namespace
}  // namespace torvane::transport::quic
