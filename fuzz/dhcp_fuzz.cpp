// The relay's DHCP server (src/relay/dhcp_server.hpp) and the codecs under it, on frames the
// fuzzer writes: the UDP framing, the DHCP request parser, and the server's answer to a session
// with a fixed MAC and an address of the input's choosing.
//
// Checked for every input: an answer either drops the request or names what happened, never
// both; a reply is sent only to a request from the session's own MAC, in the frame's source and
// in chaddr; a reply is a correct UDP frame (both checksums) from the relay's port at the
// server's address, port 67 to 68, to the client's MAC or broadcast, and fits in the 576 bytes
// every DHCP client accepts; its yiaddr is zero or the session's address, which is one of the
// pool's; the UDP framing reads back what it wrote.
//
// Built and run by scripts/fuzz (fuzz/README.md).
//
// Input layout: byte 0 sets the scene:
//   bit 0     1: the rest (after byte 1) is a DHCP message, put in a correct frame from the
//             session's MAC; 0: the rest is a whole Ethernet frame, used as it is
//   bit 1     a router and two DNS servers are configured
//   bits 2-3  the subnet: 10.0.0.0/24, 10.9.0.0/29, 172.16.0.0/12, 192.168.1.0/30
//   bit 4     (wrapped) to the relay port's MAC instead of broadcast
//   bit 5     (wrapped) to the server's address instead of 255.255.255.255
//   bit 6     (wrapped) from UDP port 67 instead of 68
// byte 1: the session's address, as an offset from the subnet's first client address (so that
// 0xff can lie outside the pool of a small subnet).

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>

#include "relay/dhcp_message.hpp"
#include "relay/dhcp_server.hpp"
#include "relay/ethernet.hpp"
#include "relay/udp_frame.hpp"

namespace {

using namespace torvane::relay;
using torvane::protocol::Bytes;

[[noreturn]] void check_failed(const char* condition, int line) {
  std::fprintf(stderr, "dhcp_fuzz.cpp:%d: check failed: %s\n", line, condition);
  std::abort();
}

#define CHECK(condition)                                  \
  do {                                                    \
    if (!(condition)) check_failed(#condition, __LINE__); \
  } while (0)

constexpr MacAddress kClientMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr Ipv4Address kZero = {0, 0, 0, 0};
constexpr std::size_t kMinimumClientMessage = 576;  // an IPv4 datagram every host accepts

const std::array<const char*, 4> kSubnets = {"10.0.0.0/24", "10.9.0.0/29", "172.16.0.0/12",
                                             "192.168.1.0/30"};

void check_reply(const Bytes& frame, const DhcpServer& server, const DhcpClient& client,
                 const Subnet& subnet) {
  const auto parsed = parse_udp_frame(frame);
  CHECK(std::holds_alternative<UdpFrame>(parsed));
  const UdpFrame& udp = std::get<UdpFrame>(parsed);
  CHECK(frame.size() - kEthernetHeader <= kMinimumClientMessage);
  CHECK(udp.endpoints.source_mac == kRelayPortMac);
  CHECK(udp.endpoints.source_ip == server.server_identifier());
  CHECK(udp.endpoints.source_port == kDhcpServerPort);
  CHECK(udp.endpoints.destination_port == kDhcpClientPort);
  CHECK(udp.endpoints.destination_mac == client.mac ||
        udp.endpoints.destination_mac == kBroadcastMac);
  const auto message = udp.payload;
  CHECK(message.size() >= kBootpMinimumLength);
  CHECK(message[0] == 2);
  CHECK(std::equal(client.mac.begin(), client.mac.end(), message.begin() + 28));
  const Ipv4Address yiaddr = {message[16], message[17], message[18], message[19]};
  CHECK(yiaddr == kZero || yiaddr == client.address);
  const std::uint32_t address = from_octets(client.address);
  CHECK(address >= subnet.first_client() && address <= subnet.last_client());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t scene = data[0];
  const Subnet subnet = Subnet::parse(kSubnets[(scene >> 2) & 3]).value();
  DhcpSettings settings{.enabled = true};
  if (scene & 0x02) {
    settings.router = to_octets(subnet.gateway());
    settings.dns_servers = {to_octets(subnet.gateway()), {192, 0, 2, 53}};
  }
  const DhcpServer server(subnet, settings);
  const DhcpClient client{kClientMac, to_octets(subnet.first_client() + data[1])};
  const std::span<const std::uint8_t> rest(data + 2, size - 2);

  Bytes frame;
  if (scene & 0x01) {
    const UdpEndpoints endpoints{.destination_mac = (scene & 0x10) ? kRelayPortMac : kBroadcastMac,
                                 .source_mac = kClientMac,
                                 .destination_ip = (scene & 0x20) ? server.server_identifier()
                                                                  : Ipv4Address{255, 255, 255, 255},
                                 .source_ip = kZero,
                                 .destination_port = kDhcpServerPort,
                                 .source_port = (scene & 0x40) ? kDhcpServerPort : kDhcpClientPort};
    frame = build_udp_frame(endpoints, rest);
    const auto read_back = parse_udp_frame(frame);
    CHECK(std::holds_alternative<UdpFrame>(read_back));
    const auto payload = std::get<UdpFrame>(read_back).payload;
    CHECK(std::equal(payload.begin(), payload.end(), rest.begin(), rest.end()));
    CHECK(server.is_addressed_to_server(frame));
  } else {
    frame.assign(rest.begin(), rest.end());
    if (!server.is_addressed_to_server(frame)) return 0;
  }

  const DhcpAnswer answer = server.answer(frame, client);
  CHECK(answer.dropped.has_value() != answer.event.has_value());
  if (answer.dropped) CHECK(!answer.reply);
  if (!answer.reply) return 0;

  // Only the session's own, well-formed request is answered.
  CHECK(source_mac(frame) == kClientMac);
  const auto udp = parse_udp_frame(frame);
  CHECK(std::holds_alternative<UdpFrame>(udp));
  const auto request = parse_dhcp_request(std::get<UdpFrame>(udp).payload);
  CHECK(std::holds_alternative<DhcpRequest>(request));
  CHECK(std::get<DhcpRequest>(request).client_mac() == kClientMac);
  check_reply(*answer.reply, server, client, subnet);
  return 0;
}
