// ICMP errors about an established connection's path: Linux hands some of them to the connected
// UDP socket as an error on its next read. Routers answer path MTU probes with "fragmentation
// needed", and anyone who guesses the port can send the others; none of them may end a working
// connection. Needs a raw socket (root or CAP_NET_RAW), and is skipped without one.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "quic_test_support.hpp"

namespace torvane::transport::quic::testing {
namespace {

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += bytes[i] << 8 | bytes[i + 1];
  if (bytes.size() % 2 != 0) sum += bytes.back() << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(Bytes& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

// A destination-unreachable ICMP message quoting a UDP packet from 127.0.0.1:from_port to
// 127.0.0.1:to_port, as a router on the way would send it.
Bytes destination_unreachable(std::uint8_t code, std::uint16_t from_port, std::uint16_t to_port) {
  Bytes quoted(28, 0);
  quoted[0] = 0x45;  // IPv4, 20-byte header
  put16(quoted, 2, 20 + 8 + 1400);
  put16(quoted, 6, 0x4000);  // don't fragment
  quoted[8] = 64;            // TTL
  quoted[9] = IPPROTO_UDP;
  for (std::size_t at : {12, 16}) {
    const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
    std::copy(loopback.begin(), loopback.end(), quoted.begin() + static_cast<std::ptrdiff_t>(at));
  }
  put16(quoted, 10, internet_checksum({quoted.data(), 20}));
  put16(quoted, 20, from_port);
  put16(quoted, 22, to_port);
  put16(quoted, 24, 8 + 1400);

  Bytes message{3, code, 0, 0, 0, 0, 0, 0};
  // The next hop's MTU, for "fragmentation needed". The kernel remembers it for the route to
  // 127.0.0.1 for minutes; at loopback's own size it shrinks nothing for the other tests.
  put16(message, 6, 65535);
  message.insert(message.end(), quoted.begin(), quoted.end());
  put16(message, 2, internet_checksum(message));
  return message;
}

TEST_F(QuicTest, IcmpErrorsAfterTheHandshakeDoNotEndTheConnection) {
  const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (raw < 0) GTEST_SKIP() << "no raw socket: " << std::strerror(errno);
  struct CloseRaw {
    int fd;
    ~CloseRaw() { ::close(fd); }
  } close_raw{raw};

  start_server();
  Client& client = connect_client(pinned_options());
  ASSERT_NE(client.connection, nullptr);
  const std::uint16_t client_port = client.connection->local_endpoint().port();
  const std::uint16_t server_port = server_endpoint().port();

  // Fragmentation needed, protocol unreachable, port unreachable, host unreachable.
  for (const std::uint8_t code : {4, 2, 3, 1}) {
    SCOPED_TRACE(static_cast<int>(code));
    const Bytes icmp = destination_unreachable(code, client_port, server_port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        ::sendto(raw, icmp.data(), icmp.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(icmp.size()));
    // The report comes up on the socket's next read or write, and a datagram written then is
    // lost; the connection goes on carrying the next ones.
    const std::size_t echoed = client.handler->datagrams.size();
    ASSERT_TRUE(run_until([&] {
      if (client.connection->is_closed()) return true;
      (void)client.connection->send_datagram(pattern(100, code));
      run_for(std::chrono::milliseconds(20));
      return client.handler->datagrams.size() > echoed;
    }));
    EXPECT_FALSE(client.connection->is_closed()) << client.handler->closed.value_or("");
  }
}

}  // namespace
}  // namespace torvane::transport::quic::testing
